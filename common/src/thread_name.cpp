/*
 * Names the calling thread, keeping only the first 15 bytes of the name.
 */
#include "quorvel/common/thread_name.hpp"

#include <pthread.h>
#include <string>

namespace quorvel {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace quorvel
