#include "embed/launch_config.h"

namespace vivireve {

std::string start_method_name(StartMethod method) {
  switch (method) {
  case StartMethod::None:
    return "none";
  case StartMethod::Fork:
    return "fork";
  case StartMethod::Forkserver:
    return "forkserver";
  case StartMethod::Spawn:
    return "spawn";
  case StartMethod::Auto:
    return "auto";
  }
  return "none";
}

} // namespace vivireve
