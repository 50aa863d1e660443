/*
 * Sets up Exiv2 under `call_once`, so concurrent callers wait until it is ready; the recursive
 * mutex lets one thread take the XMP lock again.
 */
#include "core/exiv2_setup.h"

#include <mutex>

#include <exiv2/exiv2.hpp>

namespace orvelo {
namespace {

std::recursive_mutex g_xmp_lock;

void lock_xmp(void* data, bool lock) {
  auto* m = static_cast<std::recursive_mutex*>(data);
  if (lock) m->lock();
  else m->unlock();
}

}  // namespace

void prepare_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(lock_xmp, &g_xmp_lock);
  });
}

}  // namespace orvelo
