#include "service/service.h"

namespace korva::service {

void Start() {}

}  // namespace korva::service
