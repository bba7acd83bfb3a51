/*
 * Builds the shared code table on first use, without freeing it.
 */
#include "api/error_code.h"

namespace korva::api {

const apiErrorCodes& ErrorCodes() {
  static const auto* codes = new apiErrorCodes();
  return *codes;
}

}  // namespace korva::api
