#pragma once

#include <QObject>
#include <QUrl>
#include <functional>

namespace quarlo {

// A receiver's hold on the stream of a LinkChannel that it knows only as a QObject, such as the
// channel the host passes into the QML scene. The host and the application library carry
// separate copies of LinkChannel, so the subscription connects by signal signature, which works
// with either copy, where a qobject_cast would fail.
//
// Events held back for a late receiver arrive from the event loop after construction, like every
// later one, never during it. Destroying the subscription, or cancel(), ends it.
class LinkSubscription : public QObject
{
    Q_OBJECT

public:
    LinkSubscription(QObject *channel, std::function<void(const QUrl &)> onLink,
                     std::function<void()> onFailure, QObject *parent = nullptr);
    ~LinkSubscription() override;

    // False when the object given was no link channel, or after cancel().
    bool isActive() const;
    void cancel();

private Q_SLOTS:
    void takeLink(const QUrl &link);
    void takeFailure();

private:
    std::function<void(const QUrl &)> m_onLink;
    std::function<void()> m_onFailure;
    QMetaObject::Connection m_links;
    QMetaObject::Connection m_failures;
};

} // namespace quarlo
