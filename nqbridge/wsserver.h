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

    static QStringList DefaultAllowedOrigins();
};

// Whether a WebSocket handshake's Origin may use the bridge. A handshake with no
// Origin is not from a browser page and is accepted.
bool OriginAllowed(const QString& origin, const QStringList& allowed);

class etSocket : public QTcpSocket {
    Q_OBJECT
public:
    etSocket(QWebSocket* peer, const QVector<quint16>& ports, int retryMs, bool debug);
    ~etSocket() override;

    int portIndex() const { return m_index; }
    int retryInterval() const { return m_timer.interval(); }

public slots:
    void checkconn();
    void onConn();
    void onDisConn();
    void pipeDn();
    void pipeUp(const QString& text);
    void pipeClose();

private:
    QPointer<QWebSocket> m_peer;
    QHostAddress m_host{QHostAddress::LocalHost};
    QVector<quint16> m_ports;
    int m_index = -1;
    QTimer m_timer;
    bool m_debug = false;
    QByteArray m_tail;  // an incomplete service message waiting for its NUL
};

class WSServer : public QObject {
    Q_OBJECT
public:
    explicit WSServer(const BridgeOptions& options, QObject* parent = nullptr);
    ~WSServer() override;

    quint16 serverPort() const;
    QHostAddress serverAddress() const;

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

private:
    QWebSocketServer* m_server;
    QList<QWebSocket*> m_clients;
    QHash<QWebSocket*, QPointer<etSocket>> m_links;
    BridgeOptions m_options;
    bool m_debug;
    bool m_listening = false;
};
