#pragma once
// Vendor libraries loaded at run time (dlopen): one function of a loaded
// library by name, through our own declaration of it.

#include <dlfcn.h>

#include <string>

// Sets `fn` to the library's function `name`; false when it has none, and
// then `missing` names the first function that was not found.
template <class F>
bool QZ_ResolveSymbol(void* handle, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}
