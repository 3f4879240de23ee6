// Faults the simulated projector board injects into its answers, changeable while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane_sim {

/// \brief What the simulated board does wrong. Commands are named without their "=" argument ("SdbUpload").
/// A default plan is a healthy board.
struct FaultPlan {
    /// Pause before the board answers each command.
    std::chrono::milliseconds replyDelay{0};
    /// Extra pause before the answer of one command, by name.
    std::map<std::string, std::chrono::milliseconds> commandDelay;
    /// Commands the board never answers; "*" silences every command.
    std::set<std::string> silentCommands;
    /// Commands whose status line is "BAD".
    std::set<std::string> badCommands;
    /// Status lines read "HighTemperatureStatus"; a trigger gets that line in place of its time stamp.
    bool highTemperature = false;
    /// Heartbeat counters run 1, 3, ... instead of 1, 2, ...
    bool wrongHeartbeat = false;
    /// Lines end with CR LF instead of CR.
    bool crlfEndings = false;
    /// Downloads and verification: the connection closes after this many bytes of the data block (at the block's
    /// size: after the whole block, before the status line).
    std::optional<uint64_t> closeAfterDataBytes;
    /// Downloads and verification: a slow board sends the data block in slices of this many bytes with
    /// dataSlicePause after each, and reads commands meanwhile: "SdbDownloadCancel" ends the block at once (the
    /// rest of it and its status line are not sent; the cancel is answered "OK"). Empty or 0: one piece.
    std::optional<uint64_t> dataSliceBytes;
    std::chrono::milliseconds dataSlicePause{0};
    /// Downloads and verification: offsets inside the data block at which the board stops sending until
    /// SimProjectorBoard::ReleaseHeldData lets it go on, reading commands meanwhile ("SdbDownloadCancel" ends the
    /// block as above). The block is sent in pieces, as with dataSliceBytes.
    std::vector<uint64_t> dataHolds;
    /// Uploads: the connection closes after this many bytes of the data block have arrived.
    std::optional<uint64_t> closeAfterUploadBytes;
    /// The board stops reading its socket (a host's writes then stall once the buffers are full).
    bool stopReading = false;
    /// Size lines hold the count alone ("100000") instead of "Size=100000".
    bool sizeLineWithoutName = false;
    /// Size line sent in place of the real one (the real data block follows unchanged).
    std::optional<std::string> sizeLineOverride;
    /// Data block sent in place of the real one, by command ("ReadUserSettings" gets a malformed container).
    std::map<std::string, std::vector<uint8_t>> blockOverride;
    /// Answer line of "SpiFlashEraseAll".
    std::string eraseAnswer = "OK";
    /// Discovery: texts sent in place of the board's own reply, one datagram each.
    std::vector<std::string> scanReplies;
    /// Discovery: source addresses whose scan requests get no answer.
    std::set<std::string> ignoreScanFrom;
    /// Number of counted heartbeat lines before "Heartbeat=done".
    unsigned heartbeatCount = 3;
    /// Pause between two heartbeat lines.
    std::chrono::milliseconds heartbeatInterval{0};
    /// The board goes on with a sequence when the camera's acquisition stops, as a real board does: the frames not
    /// yet delivered come once the camera acquires again, less the first framesLostAtRestart of them (pulses that
    /// found the camera stopped). A healthy simulation lets a restart end the sequence.
    bool sequenceOutlastsRestart = false;
    int framesLostAtRestart = 0;
    /// A sequence ends after this many frames (those of its first images); 0 or more than it has: it runs whole.
    int sequenceEndsAfter = 0;
};

}  // namespace corvane_sim
