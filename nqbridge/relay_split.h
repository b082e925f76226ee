// Cuts the service's byte stream on one link into its messages: each ends with
// a NUL, a read may hold several of them or a part of one, and the part is kept
// for the next read. An empty message is skipped; one longer than the bound is
// dropped up to its NUL.
#pragma once

#include <QByteArray>
#include <QDebug>

class RelaySplitter {
public:
    explicit RelaySplitter(qint64 maxBytes) : m_max(maxBytes) {}

    // Calls deliver(const QByteArray&) for each message the data completes.
    template <typename Deliver>
    void feed(const QByteArray& data, Deliver&& deliver) {
        int start = 0;
        for (;;) {
            const int nul = data.indexOf('\0', start);
            const int end = nul < 0 ? data.size() : nul;
            if (!m_dropping) {
                m_tail.append(data.constData() + start, end - start);
                if (m_tail.size() > m_max) {
                    qWarning() << "service message over" << m_max << "bytes dropped";
                    m_tail.clear();
                    m_dropping = true;
                }
            }
            if (nul < 0) break;
            if (!m_dropping && !m_tail.isEmpty()) deliver(m_tail);
            m_tail.clear();
            m_dropping = false;
            start = nul + 1;
        }
    }

    // A new link starts with nothing kept.
    void clear() {
        m_tail.clear();
        m_dropping = false;
    }

    qint64 kept() const { return m_tail.size(); }

private:
    qint64 m_max;
    QByteArray m_tail;        // an incomplete message waiting for its NUL
    bool m_dropping = false;  // skipping an oversized message up to its NUL
};
