#pragma once
// A reserve of memory that the process draws on when an allocation fails, so that what must
// not fail still gets memory: a destructor inside the I/O library that posts (it is noexcept, and
// a failure there ends the process), the cleanup of the connection that the failure ended, the
// line that logs it. Once drawn on, the hub takes no new tunnels until the reserve is whole again.
namespace vell {

// Sets the reserve aside and makes operator new draw on it before it throws std::bad_alloc.
// Call once, before the threads that allocate start.
void installMemoryReserve();

// True when the reserve is whole (or none was installed), refilling what was drawn if memory
// has come back. Safe from any thread.
bool memoryReserveWhole();

}  // namespace vell
