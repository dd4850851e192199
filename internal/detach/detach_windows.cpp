#ifndef _WIN32
#error "detach_windows.cpp is for Windows"
#endif

#include "internal/detach/detach.h"

namespace velmar::detach {

struct Child::Impl {};
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
std::int64_t Child::pid() const { return 0; }
base::Result<std::int64_t> Child::wait() { return base::Error("not implemented yet"); }
bool breakawayPermitted() { return true; }
base::Result<Child> Start(Command&) { return base::Error("not implemented yet"); }

}  // namespace velmar::detach
