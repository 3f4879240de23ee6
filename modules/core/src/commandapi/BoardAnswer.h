// Whether a board exchange of the command API got an answer from the board.
#pragma once

#include "corvane/SerialPort.h"

namespace iqs::commandapi {

/// \return whether the board answered: status "OK", or its high-temperature status after the answer line. Bad, and
/// a line that could not be sent (SendFailed: the link is down), carry no answer.
inline bool BoardAnswered(SerialPort::BoardStatus status) {
    return status == SerialPort::Ok || status == SerialPort::HighTemperature;
}

}  // namespace iqs::commandapi
