// A browser for the tests, named in $BROWSER: it opens the address it is given, follows the
// provider's redirect to the program's page as a browser would, and ends. With
// MIROBU_TEST_BROWSER_STATE set, the redirect carries that state instead of the one it had
// (another page's answer). The page it was shown last goes to the file named by
// MIROBU_TEST_BROWSER_LOG.
#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

namespace {

void Log(const QByteArray& text)
{
    const QString path = qEnvironmentVariable("MIROBU_TEST_BROWSER_LOG");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(text + '\n');
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    if (argc < 2)
        return 2;
    QNetworkAccessManager network;
    int hops = 0;
    std::function<void(const QUrl&)> open = [&](const QUrl& url) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(20000);
        QNetworkReply* reply = network.get(request);
        QObject::connect(reply, &QNetworkReply::finished, &application, [&, reply] {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QByteArray location = reply->rawHeader("Location");
            if (status == 302 && !location.isEmpty() && ++hops < 5) {
                QUrl next(QString::fromLatin1(location));
                if (qEnvironmentVariableIsSet("MIROBU_TEST_BROWSER_STATE")) {
                    QUrlQuery query(next);
                    query.removeAllQueryItems(QStringLiteral("state"));
                    query.addQueryItem(QStringLiteral("state"),
                                       qEnvironmentVariable("MIROBU_TEST_BROWSER_STATE"));
                    next.setQuery(query);
                }
                open(next);
                return;
            }
            Log(QByteArray::number(status) + ' ' + reply->readAll());
            QCoreApplication::exit(0);
        });
    };
    open(QUrl(QString::fromLocal8Bit(argv[1]), QUrl::StrictMode));
    return QCoreApplication::exec();
}
