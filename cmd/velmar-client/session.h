// Where sessions live and what the client keeps about each: the runtime
// directory, the session entry (socket path and secret), the marker the holder
// creates when it orphans its channels, the output spool and the commands the
// channels run.
//
// Every start makes a new instance of its session: the files of one start
// (socket, marker, spools) carry its instance token in their names, so that
// a holder left over from an earlier start can never meet a later one's
// files, and removing an instance removes nothing of another.
//
// The entry NAME.session is created atomically and exclusively (written
// under another name, then linked into place), locked by the start that
// created it for as long as that start runs; its mode is 0400 until the
// holder has answered and 0600 from then on. So any command can tell a start
// in progress (locked) from one that died before its holder answered
// (0400, not locked) and from a session whose holder is gone (nothing
// listens on its socket), and only the latter two are ever removed.
//
// The spool keeps terminal output that a command received but did not show
// (ls, send, spawn and kill take the connection over and are replayed the
// buffered output like any client): attach shows it before the holder's own
// replay, so no output is lost by running a command in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/holder/protocol.h"

namespace velmar::client {

using holder::Bytes;

inline constexpr std::size_t secretSize = 32;
// Spool bound per channel, the holder's own buffer bound: older output is
// dropped (and a gap recorded) beyond it.
inline constexpr std::size_t maxSpoolBytes = 8388608;

// $XDG_RUNTIME_DIR/velmar when XDG_RUNTIME_DIR is set, else $HOME/.velmar.
// With `create`, makes it (mode 0700) when missing. An existing directory must
// be a real directory owned by this user and closed to others.
base::Result<std::string> runtimeDirectory(bool create);

// Session names become file names: letters, digits, '.', '_', '-', not
// starting with '.', at most 64 bytes.
base::Error checkSessionName(std::string_view name);

struct SessionPaths {
  std::string dir;
  std::string name;
  std::string file;      // DIR/NAME.session, the entry
  std::string instance;  // the start's token; empty for entries of older clients
  std::string socket;    // DIR/NAME.INSTANCE.sock
  std::string marker;    // DIR/NAME.INSTANCE.ended
  std::string attached;  // DIR/NAME.INSTANCE.attached, locked while a client is attached

  std::string spool(std::uint32_t channel) const;    // DIR/NAME.INSTANCE.CHANNEL.out
  std::string command(std::uint32_t channel) const;  // DIR/NAME.INSTANCE.CHANNEL.cmd
};
SessionPaths sessionPaths(const std::string& dir, const std::string& name,
                          const std::string& instance = {});

struct SessionRecord {
  std::string instance;
  std::string socket;
  Bytes secret;
  bool singleChannel = false;  // started with a program
  std::int64_t created = 0;    // seconds since 1970; 0 when not recorded
};

// A missing file is an OS error with ENOENT (Error::osCode).
base::Result<SessionRecord> readSessionFile(const std::string& path);

// The paths of a session as its entry records them.
SessionPaths sessionPaths(const std::string& dir, const std::string& name,
                          const SessionRecord& record);

// A new instance token.
base::Result<std::string> newInstance();

// The entry of a session this process is starting. Holds the entry's lock
// until destroyed; until answered() the entry counts as a start in progress.
class NewSession {
 public:
  // Creates the entry for `record` exclusively. An entry of the same name
  // that is stale (see EntryState) is removed first; any other existing
  // entry fails with an OS error EEXIST.
  static base::Result<std::unique_ptr<NewSession>> create(const SessionPaths& paths,
                                                          const SessionRecord& record);
  ~NewSession();
  NewSession(const NewSession&) = delete;
  NewSession& operator=(const NewSession&) = delete;

  // The holder answered: the entry is a session from now on.
  base::Error answered();
  // The start failed: removes the entry and every file of this instance.
  void abandon();

 private:
  NewSession(SessionPaths paths, int fd) : paths_(std::move(paths)), fd_(fd) {}
  SessionPaths paths_;
  int fd_;
};

enum class EntryState {
  missing,    // no entry of that name
  starting,   // a start holds it
  damaged,    // unreadable, and no start holds it
  abandoned,  // its start ended before the holder answered
  gone,       // nothing listens on its socket any more
  listening,  // a holder accepts connections on its socket
};

struct Entry {
  EntryState state = EntryState::missing;
  SessionRecord record;  // when readable
  base::Error error;     // why it is damaged
};

// Whether an entry in this state may be replaced or removed: nothing of a
// live session or of a start in progress is.
inline bool isStale(EntryState s) {
  return s == EntryState::damaged || s == EntryState::abandoned || s == EntryState::gone;
}

// What the entry of `name` is now.
Entry inspectEntry(const std::string& dir, const std::string& name);

// Removes the entry of `name` and the files of its instance if it is stale,
// checked again under its lock. Returns the state found.
EntryState removeIfStale(const std::string& dir, const std::string& name);

// Removes the entry (when it still belongs to this instance) and every file
// of the instance: for a holder that has ended.
void removeSessionFiles(const SessionPaths& paths);

// Removes what the client keeps about a channel that is gone (its spool and
// command).
void removeChannelFiles(const SessionPaths& paths, std::uint32_t channel);

// Names of the sessions in `dir` (files NAME.session), sorted.
std::vector<std::string> listSessions(const std::string& dir);

// secretSize bytes from the operating system's random source.
base::Result<Bytes> newSecret();

// Held by an attached client: others see the session as attached while any
// client holds it.
class AttachedMark {
 public:
  explicit AttachedMark(const SessionPaths& paths);
  ~AttachedMark();
  AttachedMark(const AttachedMark&) = delete;
  AttachedMark& operator=(const AttachedMark&) = delete;

 private:
  int fd_ = -1;
};
bool isAttached(const SessionPaths& paths);

// Appends encoded Output and Gap frames to a channel's spool, keeping it
// within maxSpoolBytes (the oldest frames give way to a Gap frame). When the
// write fails (a full disk, a file size limit), the spool keeps the whole
// frames that were written and the loss is recorded after them, so that the
// next take shows it in place; the error says so.
base::Error spoolAppend(const std::string& path, std::string_view frames);
// Takes (reads and empties) a channel's spool; empty when there is none.
base::Result<Bytes> spoolTake(const std::string& path);

// What the client keeps about a channel it started: the command as given
// to start or spawn (for ls) and which process runs it (for sessions, which
// tells an exited session without asking its holder).
struct ChannelRecord {
  std::vector<std::string> argv;
  std::int64_t pid = 0;
  std::uint64_t processStart = 0;  // the system's start time of that process; 0 if unknown
};
// Records `argv` run by process `pid` (whose start time is taken now).
base::Error writeChannelRecord(const std::string& path, const std::vector<std::string>& argv,
                               std::int64_t pid);
// All empty when none was kept.
ChannelRecord readChannelRecord(const std::string& path);
// Whether the recorded process still runs (not another one with its pid).
bool channelProcessRuns(const ChannelRecord& record);
// The channels of an instance the client keeps a record of.
std::vector<std::uint32_t> recordedChannels(const SessionPaths& paths);

}  // namespace velmar::client
