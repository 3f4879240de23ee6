// The standard simulated sensor at an eighth of its pixels, for quick renders.
#pragma once

#include "sim/SimSensor.h"

inline sim::SimSensor eighthSensor() { return sim::SimSensor::standard().resampled(306, 256); }
