// A session whose holder answered: what every command that talks to a holder
// shares (opening, the spool of unshown output, detaching cleanly, the end).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/velmar-client/claim.h"
#include "cmd/velmar-client/link.h"
#include "cmd/velmar-client/options.h"
#include "cmd/velmar-client/session.h"
#include "internal/holder/protocol.h"

namespace velmar::client {

// Prints "velmar-client: MESSAGE" to standard error and returns `code`.
int fail(int code, const std::string& message);
// Prints a line to standard output.
void say(const std::string& line);

bool pathExists(const std::string& path);

// "1.250 s"
std::string formatDuration(std::int64_t ms);

// "channel 1 exited: code 0, ran 1.250 s, killed: no, descendants: no"
std::string describeExit(std::uint32_t channel, const holder::Exit& exit);

// Spool frames beside Output and Gap. An attach whose output is not a
// terminal keeps no screen model: what it showed is kept for the model of a
// later attach on a terminal (spoolModelOutput), and what its reader did not
// take is kept to be shown, the model having it already (spoolUnshownOutput).
inline constexpr std::uint8_t spoolUnshownOutput = 0x80;
inline constexpr std::uint8_t spoolModelOutput = 0x81;

// `overrides` (K=V entries for a channel's environment) with the channel's
// VELMAR_SESSION and VELMAR_CHANNEL in place of any the caller gave.
std::vector<std::string> sessionVariables(std::vector<std::string> overrides,
                                          const std::string& session, std::uint32_t channel);

// Output and Gap frames that a command received but does not show, kept in
// the session's spool for the next attach. What waits in memory is bounded:
// beyond spillBytes it goes to the spool files (which keep their own bound).
//
// It keeps a descriptor in reserve from before the connection is made, so
// that a descriptor limit met later cannot keep it from writing the spool.
class Spooler {
 public:
  static constexpr std::size_t spillBytes = 1 << 20;

  explicit Spooler(const SessionPaths* paths);
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Why no descriptor could be reserved; then nothing may be received.
  const base::Error& unusable() const { return unusable_; }

  void keep(const holder::Frame& f);
  void gap(std::uint32_t channel);
  // Drops what is pending for a channel (shown, or the channel is gone).
  void forget(std::uint32_t channel);
  // Writes what is pending; a failure is printed and returned (the loss
  // itself is recorded in the spool where it happened).
  base::Error flush();
  // Whether any flush failed.
  bool failed() const { return failed_; }

 private:
  void append(std::uint32_t channel, std::uint8_t type, std::string_view payload);

  const SessionPaths* paths_;
  std::map<std::uint32_t, holder::Bytes> pending_;
  std::size_t pendingBytes_ = 0;
  int reserve_ = -1;
  base::Error unusable_;
  bool failed_ = false;
};

struct ConnectedSession {
  SessionPaths paths;
  SessionRecord record;
  // Released last: after the spool is written and the connection closed.
  FileLock connectionLock;
  std::unique_ptr<Link> link;
  std::unique_ptr<Spooler> spool;

  const holder::WelcomeChannel* channel(std::uint32_t id) const;
};

// Finds the session and greets its holder as a short command does: it takes
// the connection lock for as long as `s` lives and, once connected, waits
// until an attached client it displaced has written what it kept (see
// claim.h). On failure prints the error and returns the exit code.
int openSession(const std::string& name, ConnectedSession& s);

// The parts of openSession: finds the session (its paths and record) ...
int findSession(const std::string& name, ConnectedSession& s);
// ... and greets its holder, with the spool ready and the losses the
// Welcome reports kept.
int connectSession(ConnectedSession& s);

// Reads frames out of a byte string (a spool's contents).
class BytesReader final : public base::ByteReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> read(char* dst, std::size_t n) override;

 private:
  std::string_view data_;
};

// The terminal channel a command shows: `wanted`, or the lowest terminal
// channel that started; an error text says why there is none.
base::Result<const holder::WelcomeChannel*> terminalChannel(const ConnectedSession& s,
                                                            std::optional<std::uint32_t> wanted);

// Sends Detach and takes every frame up to Detached: output into the spool
// (written now), Exit reports into `exits` when given (unacknowledged, so the
// next client is told too). 0, or the exit code of a printed error.
int detachAndDrain(ConnectedSession& s, std::map<std::uint32_t, holder::Exit>* exits);

// Takes every frame up to the holder's CaughtUp: output into the spool, Exit
// reports into `exits` (unacknowledged). 0, or the exit code of a printed error.
int drainUntilCaughtUp(ConnectedSession& s, std::map<std::uint32_t, holder::Exit>& exits);

// Refuses a request after the holder answered: detaches cleanly first, so
// that the output this connection was sent is kept, then fails.
int refuse(ConnectedSession& s, int code, const std::string& message);

// Waits (bounded) until the holder closes the connection after its end.
bool waitForEnd(Link& link);

// After the ExitAck of channel `id`: its kept output goes; a single-channel
// holder ends now (waited for, its files removed), a shell holder is detached
// from. 0, or the exit code of a printed error.
int afterExitAck(ConnectedSession& s, std::uint32_t id);

// The holder has ended: removes the session's files and says so.
void sessionEnded(ConnectedSession& s);

}  // namespace velmar::client
