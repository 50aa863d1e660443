#pragma once
// Exiv2 made ready once for the whole program, before its first use on any thread.

namespace orvelo {

// Mutes Exiv2's log (damaged data reaches callers as results) and starts its XMP toolkit with a
// lock: started lazily by two threads at once, the toolkit crashes or deadlocks.
void prepare_exiv2();

}  // namespace orvelo
