#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace velmora::singbox {

// Runs a blocking library call on the bridge's worker pool and resumes the awaiting coroutine on
// its own thread with the call's result text. An exception thrown by `call` becomes its message
// as the result, so a failure to load the library reads like any other error text.
QCoro::Task<QString> runBlocking(std::function<QString()> call);

}  // namespace velmora::singbox
