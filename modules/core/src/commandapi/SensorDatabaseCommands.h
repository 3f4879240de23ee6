// The process-wide sensor-database download progress shared by every connection.
#pragma once

#include <cstdint>

namespace iqs::commandapi {

/// \return the last percent a sensor-database download of this process reported (0 before any).
uint16_t SdbDownloadProgress();

/// \brief Stores \p percent as the download progress and shows it on standard output as one line updated in place
/// ("\rProgress: <percent>%", the line ended after 100). Runs on the thread the device reports from.
void OnDownloadProgress(unsigned short percent);

}  // namespace iqs::commandapi
