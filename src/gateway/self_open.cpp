#include "gateway/self_open.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>

namespace gateway {

void OpenSelf(const void* address) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  Dl_info info{};
  link_map* object = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP)) return;
  if (!info.dli_fname || !*info.dli_fname) return;
  // The main program's entry has an empty name; it cannot be opened again.
  if (!object || !object->l_name || !*object->l_name) return;
  (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL);
}

}  // namespace gateway
