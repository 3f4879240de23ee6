// The factory of the network camera.
#include "gige/GigeServerInterface.h"
#include "gige/RecordingCamera.h"

// The in-process camera serves until the network server is built.
std::unique_ptr<CGevCamera> createCamera() {
    return createRecordingCamera();
}
