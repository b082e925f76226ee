// nqbridge: gives each WebSocket client its own TCP link to the core service.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <QVector>

#include "relay_split.h"

class QTcpServer;
class QWebSocket;
class QWebSocketServer;
class QWebSocketCorsAuthenticator;

struct BridgeOptions {
    quint16 port = 18371;
    bool debug = false;
    // Origins a browser page may connect from; "*" as port matches any port.
    QStringList allowedOrigins = DefaultAllowedOrigins();
    // The core service's port table and the retry interval of a link that is down.
    QVector<quint16> servicePorts = {9647, 6143, 25938};
    int retryMs = 2400;
    // Bytes that may wait to be written towards either side of one client; over
    // it the bridge stops reading the side that feeds it.
    qint64 maxPendingBytes = 256 * 1024;
    // A client whose data stays over that bound this long is closed: the
    // service's own send time-out.
    int stuckMs = 1000;
    // Connections served at once (the service's client table has 31 slots);
    // more are refused at accept.
    int maxClients = 31;
    // Pause after an accept error before accepting again.
    int acceptRetryMs = 1000;

    static QStringList DefaultAllowedOrigins();
};

// Whether a WebSocket handshake's Origin may use the bridge. A handshake with no
// Origin is not from a browser page and is accepted.
bool OriginAllowed(const QString& origin, const QStringList& allowed);

class etSocket : public QTcpSocket {
    Q_OBJECT
public:
    // peerSocket is the client's own TCP socket under the WebSocket: reading it
    // is held back while either side is over the bound.
    etSocket(QWebSocket* peer, QTcpSocket* peerSocket, const BridgeOptions& options);
    ~etSocket() override;

    int portIndex() const { return m_index; }
    int retryInterval() const { return m_timer.interval(); }
    bool peerPaused() const { return m_peerPaused; }

signals:
    // The client stayed over the bound for the send time-out, or went away
    // while its reading was held back: it is to be closed.
    void clientStuck();

public slots:
    void checkconn();
    void onConn();
    void onDisConn();
    void pipeDn();
    void pipeUp(const QString& text);
    void pipeClose();
    // Holds back or resumes reading on both sides after a side's queue changed.
    void updateFlow();

private:
    void deliver(const QByteArray& message);
    void setPeerPaused(bool paused);

    QPointer<QWebSocket> m_peer;
    QPointer<QTcpSocket> m_peerSocket;
    QHostAddress m_host{QHostAddress::LocalHost};
    QVector<quint16> m_ports;
    int m_index = -1;
    QTimer m_timer;
    bool m_debug = false;
    qint64 m_maxPending;
    QTimer m_stuck;  // single shot: the client has been over the bound too long
    QTimer m_poll;   // while over the bound: the paused socket reports no progress
    bool m_peerPaused = false;
    RelaySplitter m_split;
};

class WSServer : public QObject {
    Q_OBJECT
public:
    explicit WSServer(const BridgeOptions& options, QObject* parent = nullptr);
    ~WSServer() override;

    quint16 serverPort() const;
    QHostAddress serverAddress() const;
    int clientCount() const { return m_clients.size(); }
    QWebSocket* clientAt(int client) const { return m_clients.value(client); }
    etSocket* linkOf(int client) const { return m_links.value(m_clients.value(client)); }

signals:
    void closed();

public slots:
    bool getState() const { return m_listening; }
    void onNewConnection();
    void processTextMessage(const QString& message);
    void processBinaryMessage(const QByteArray& data);
    void socketDisconnected();

private slots:
    void checkOrigin(QWebSocketCorsAuthenticator* authenticator);
    void onTcpConnection();
    void onAcceptError();

private:
    void dropClient(QWebSocket* client);

    QTcpServer* m_tcp;           // accepts; the WebSocket server does the handshakes
    QWebSocketServer* m_server;
    QList<QWebSocket*> m_clients;
    QHash<QWebSocket*, QPointer<etSocket>> m_links;
    QList<QPointer<QTcpSocket>> m_sockets;  // every accepted connection still alive
    BridgeOptions m_options;
    bool m_debug;
    bool m_listening = false;
};
