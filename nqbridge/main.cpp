/*
 * Starts the WebSocket bridge as a process: the command line becomes a BridgeOptions, a WSServer
 * is built from it, and the Qt event loop runs until the server signals closed. The loop's return
 * code is then passed to platform::EndProcess.
 */
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>

#include "platform/process.h"
#include "wsserver.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription("nqbridge");
    parser.addHelpOption();
    QCommandLineOption debugOption(QStringList() << "d" << "debug",
                                   QCoreApplication::translate("main", "Debug output [default: off]."));
    parser.addOption(debugOption);
    QCommandLineOption portOption(QStringList() << "p" << "port",
                                  QCoreApplication::translate("main", "Port for nqbridge [default: 18371]."),
                                  QCoreApplication::translate("main", "port"), QLatin1String("18371"));
    parser.addOption(portOption);
    QCommandLineOption originOption(
        QStringList() << "o" << "origin",
        QCoreApplication::translate("main",
                                    "Allowed WebSocket origin, repeatable; the origins given replace the default list. "
                                    "\"*\" as port matches any port, \"null\" allows pages opened from files "
                                    "[default: http(s)://127.0.0.1:* and http(s)://localhost:*]."),
        QCoreApplication::translate("main", "origin"));
    parser.addOption(originOption);
    parser.process(app);

    BridgeOptions options;
    options.debug = parser.isSet(debugOption);
    options.port = parser.value(portOption).toUShort();
    // Without -o the default list in BridgeOptions stays. values() gathers each repeat, so two -o
    // options give a list of two.
    if (parser.isSet(originOption)) options.allowedOrigins = parser.values(originOption);

    auto* server = new WSServer(options, &app);
    QObject::connect(server, &WSServer::closed, &app, &QCoreApplication::quit);
    // The constructor has already tried to listen, so the result is known here. quit() has no
    // effect before exec() runs, so a failed start ends through a timer that fires inside the
    // loop.
    if (!server->getState()) QTimer::singleShot(120, &app, &QCoreApplication::quit);

    const int rc = app.exec();
    platform::EndProcess(rc);
}
