// A local socket server on the window thread that answers each line a client sends.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

class QLocalServer;

namespace vcl {

// Listens on `path` (an older socket there is replaced) with sockets only this user may use;
// each line received, without its end, gets `answer`'s reply. None when it cannot listen.
::QLocalServer* LineServerListen(const ::QString& path, std::function<::QByteArray(const ::QByteArray&)> answer);

}  // namespace vcl
