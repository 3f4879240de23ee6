// Common root of the SDK's object interfaces.
#pragma once

namespace iqs {

/// \page savedFiles Files the SDK writes
/// Every save of the SDK (IFrame::Save, IImageStack::Save, IPointCloud::Save and SaveConfidenceImage,
/// ISettings::Save, the object API's *Save exports and the command API's save commands) treats the path alike:
/// - A FIFO, a directory or a device at the path is refused at once, without being opened.
/// - The content is written in full to a temporary file first. A save that is refused or fails leaves an existing
///   file as it was and no temporary file behind.
/// - A new file gets the permissions the process's umask allows.
/// - An existing file with one name, in a folder the process may write in, is replaced whole by the new file, which
///   keeps its permissions, owner and group. Extended attributes and access control lists are not carried over.
/// - An existing file is rewritten in place instead (same file: owner, group, permissions, attributes and every
///   hard link stay) when it has more than one hard link, so every name shows the new content; when the new file
///   could not have its owner or group (another user's file, a process without the right to give files away);
///   when the process may write the file but not its folder (the temporary file then goes to the system's temporary
///   folder); and when the folder refuses the replacement. Room for the content is reserved before the file is
///   touched; a reader may still see the file while it is rewritten.
/// - A symbolic link is followed: the file it names is written, or created when it does not exist yet, and the link
///   stays as it is.

/// \brief Root of every SDK object handed to a host, so any of them can be held and destroyed through one base.
/// Thread safety: no state.
class Instance {
public:
    Instance() = default;
    Instance(const Instance&) = default;
    Instance& operator=(const Instance&) = default;
    virtual ~Instance() {}
};

}  // namespace iqs
