// The answer codes of the play-URL API, created once.
#pragma once

#include <string>

namespace korva::api {

// `httpStatusCode` is for the HTTP answer itself, `code` for the result inside it.
struct errorCode {
  int httpStatusCode;
  int code;
  std::string msg;
};

// Failures carry HTTP status 200 too, so the result must be told from `code`: 1000 is success, the
// other values are errors.
struct apiErrorCodes {
  errorCode Success{200, 1000, "success"};
  errorCode SessionExpired{200, 1001, "sesssion is expired"};
  errorCode ParamsFormat{200, 1002, "request parameters formatting error"};
  errorCode Database{200, 1003, "database error"};
  errorCode IllegalParams{200, 1004, "illegal parameters"};
  errorCode InvalidHandle{200, 1005, "invalid handle"};
  errorCode Internal{200, 1006, "server internal error"};
  errorCode TokenExpired{200, 2000, "token expired"};
};

const apiErrorCodes& ErrorCodes();

}  // namespace korva::api
