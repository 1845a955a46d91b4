#include "store/import/jdbc.hpp"

#include <gtest/gtest.h>

namespace cv::store {
namespace {

struct Want {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  std::string user;
  std::optional<SslMode> ssl_mode;
  std::map<std::string, std::string> properties = {};
};

TEST(ParseJdbcUrl, DriverShapes) {
  struct Case {
    const char* url;
    std::optional<Want> want;
  };
  using enum SslMode;
  const Case cases[] = {
      {"jdbc:postgresql://dbhost:5433/app?user=ann&sslmode=verify-full",
       Want{"postgresql", "dbhost", 5433, "app", "ann", verify_full}},
      {"JDBC:MySQL://dbhost/shop;useSSL=false", Want{"mysql", "dbhost", std::nullopt, "shop", "", disable}},
      {"jdbc:postgresql://h1:5432,h2:5432/app", Want{"postgresql", "h1", 5432, "app", "", std::nullopt}},
      {"jdbc:postgresql://ann:p%40ss@dbhost/app", Want{"postgresql", "dbhost", std::nullopt, "app", "ann", std::nullopt}},
      {"jdbc:postgresql://[::1]:6432/app", Want{"postgresql", "::1", 6432, "app", "", std::nullopt}},
      {"jdbc:postgresql://dbhost:99999/app", Want{"postgresql", "dbhost", std::nullopt, "app", "", std::nullopt}},
      {"jdbc:clickhouse:https://chhost:8443/default", Want{"clickhouse", "chhost", 8443, "default", "", verify_full}},
      {"jdbc:ch://chhost", Want{"clickhouse", "chhost", std::nullopt, "", "", std::nullopt}},
      {"jdbc:neo4j:neo4j+s://graphhost:7687", Want{"neo4j", "graphhost", 7687, "", "", verify_full}},
      {"jdbc:sqlserver://sqlhost\\SQLEXPRESS:1433;databaseName=sales;encrypt=true;trustServerCertificate=true",
       Want{"sqlserver", "sqlhost", 1433, "sales", "", require}},
      {"jdbc:sqlserver://sqlhost:1433;databaseName=sales;encrypt=false;trustServerCertificate=true",
       Want{"sqlserver", "sqlhost", 1433, "sales", "", disable}},
      {"jdbc:jtds:sqlserver://sqlhost:1433/sales;user=sa", Want{"jtds", "sqlhost", 1433, "sales", "sa", std::nullopt}},
      {"jdbc:jtds:sybase://sybhost/db", std::nullopt},
      {"jdbc:oracle:thin:@//orahost:1521/orclpdb1", Want{"oracle", "orahost", 1521, "orclpdb1", "", std::nullopt}},
      {"jdbc:oracle:thin:scott/tiger@orahost:1521:ORCL", Want{"oracle", "orahost", 1521, "ORCL", "", std::nullopt}},
      {"jdbc:oracle:thin:@orahost", Want{"oracle", "", std::nullopt, "", "", std::nullopt}},
      {"jdbc:oracle:thin:@localhost", Want{"oracle", "localhost", std::nullopt, "", "", std::nullopt}},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=orahost)(PORT=2484))(CONNECT_DATA=(SERVICE_NAME=svc)))",
       Want{"oracle", "orahost", 2484, "svc", "", verify_ca}},
      {"jdbc:oracle:thin:@(description=(address=(protocol=tcps)(host=orahost)(port=2484))(connect_data=(service_name=svc)))",
       Want{"oracle", "orahost", 2484, "svc", "", verify_ca}},
      {"jdbc:sqlite:file:/home/ann/app.db?mode=ro", Want{"sqlite", "", std::nullopt, "/home/ann/app.db", "", std::nullopt}},
      {"jdbc:duckdb:", Want{"duckdb", "", std::nullopt, "", "", std::nullopt}},
      {"jdbc:snowflake://sfhost/?warehouse=WH&ROLE=r1&db=D1",
       Want{"snowflake", "sfhost", std::nullopt, "D1", "", std::nullopt, {{"role", "r1"}, {"warehouse", "WH"}}}},
      {"jdbc:postgresql://h/x?warehouse=WH&db=D1", Want{"postgresql", "h", std::nullopt, "x", "", std::nullopt}},
      {"jdbc:postgresql://h/a%26b?user=a%2Bb+c", Want{"postgresql", "h", std::nullopt, "a&b", "a+b+c", std::nullopt}},
      {"jdbc:h2:mem:test", std::nullopt},
      {"nocolon", std::nullopt},
      {"jdbc:mongodb://mhost/admin", Want{"mongodb", "mhost", 27017, "admin", "", disable}},
      // Connector/J's address forms carry the host's own properties.
      {"jdbc:mysql://address=(host=myhost)(port=3307)(user=ann)/shop",
       Want{"mysql", "myhost", 3307, "shop", "ann", std::nullopt}},
      {"jdbc:mysql://(host=myhost,port=3307)/shop", Want{"mysql", "myhost", 3307, "shop", "", std::nullopt}},
      {"jdbc:mysql://ann@[address=(host=h1)(port=3307),address=(host=h2)]/shop",
       Want{"mysql", "h1", 3307, "shop", "ann", std::nullopt}},
      {"jdbc:mysql://address=(host=myhost)(serverTimezone=Europe/Berlin)/shop?useSSL=true",
       Want{"mysql", "myhost", std::nullopt, "shop", "", require}},
      {"jdbc:mysql://ann:p(w@myhost/shop", Want{"mysql", "myhost", std::nullopt, "shop", "ann", std::nullopt}},
      // mssql-jdbc takes a braced value whole, separators and all.
      {"jdbc:sqlserver://sqlhost;databaseName={a;b}};c};user={ann}",
       Want{"sqlserver", "sqlhost", std::nullopt, "a;b};c", "ann", verify_full}},
      {"jdbc:sqlserver://;serverName=sqlhost;portNumber=1444;databaseName=sales",
       Want{"sqlserver", "sqlhost", 1444, "sales", "", verify_full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = parse_jdbc_url(c.url);
    ASSERT_EQ(parts.has_value(), c.want.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.want->scheme);
    EXPECT_EQ(parts->host, c.want->host);
    EXPECT_EQ(parts->port, c.want->port);
    EXPECT_EQ(parts->database, c.want->database);
    EXPECT_EQ(parts->user, c.want->user);
    EXPECT_EQ(parts->ssl_mode, c.want->ssl_mode);
    EXPECT_EQ(parts->properties, c.want->properties);
  }
}

// The forms whose drivers check the server certificate import as
// verify-full, the ones that take any certificate as require; a TLS switch
// turned on means a checked certificate to the drivers of engines reached
// over HTTPS, while the wire protocols keep require.
TEST(ParseJdbcUrl, TlsIntentFollowsWhatTheDriverChecks) {
  struct Case {
    const char* url;
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<SslMode> ssl_mode;
  };
  using enum SslMode;
  const Case cases[] = {
      {"jdbc:clickhouse:https://chhost:8443/default", "chhost", 8443, verify_full},
      {"jdbc:clickhouse:http://chhost:8123/default", "chhost", 8123, std::nullopt},
      {"jdbc:clickhouse://chhost:8443/default?ssl=true", "chhost", 8443, verify_full},
      {"jdbc:clickhouse://chhost:8443/default?ssl=true&sslmode=require", "chhost", 8443, require},
      {"jdbc:clickhouse://chhost:8123/default?ssl=false", "chhost", 8123, disable},
      {"jdbc:neo4j:neo4j+s://graphhost:7687", "graphhost", 7687, verify_full},
      {"jdbc:neo4j:bolt+s://graphhost:7687", "graphhost", 7687, verify_full},
      {"jdbc:neo4j:neo4j+ssc://graphhost:7687", "graphhost", 7687, require},
      {"jdbc:neo4j:bolt+ssc://graphhost:7687", "graphhost", 7687, require},
      {"jdbc:neo4j:bolt://graphhost:7687", "graphhost", 7687, std::nullopt},
      {"jdbc:es://https://eshost:9200", "eshost", 9200, verify_full},
      {"jdbc:es://HTTPS://eshost", "eshost", std::nullopt, verify_full},
      {"jdbc:es://http://eshost:9200", "eshost", 9200, std::nullopt},
      {"jdbc:es://eshost:9200?ssl=true", "eshost", 9200, verify_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = parse_jdbc_url(c.url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->ssl_mode, c.ssl_mode);
  }
}

// Every TLS parameter the importers read, each row's mode written from the
// driver's own documentation: a setting that checks the certificate and the
// host imports as verify-full, the chain alone as verify-ca, one that turns
// checking off as require; where settings disagree the one the driver
// documents as deciding wins (pgjdbc's sslmode, Connector/J's sslMode),
// otherwise the stronger.
TEST(ParseJdbcUrl, TlsModeFollowsEachDriversDocumentedMeaning) {
  struct Case {
    const char* url;
    std::string host;
    std::optional<SslMode> ssl_mode;
  };
  using enum SslMode;
  const Case cases[] = {
      // PostgreSQL JDBC: ssl=true checks certificate and host, unlike libpq.
      {"jdbc:postgresql://pghost/app?ssl=true", "pghost", verify_full},
      // Its short forms name the local server.
      {"jdbc:postgresql:app?ssl=true", "localhost", verify_full},
      {"jdbc:postgresql:?ssl=true", "localhost", verify_full},
      {"jdbc:postgresql:/?sslmode=verify-ca", "localhost", verify_ca},
      // It reads its properties by their exact names: an SSLMODE is passed
      // over, and counts here only where it asks for more.
      {"jdbc:postgresql://pghost/app?SSLMODE=disable&ssl=true", "pghost", verify_full},
      {"jdbc:postgresql://pghost/app?SSLMODE=verify-full", "pghost", verify_full},
      {"jdbc:postgresql://pghost/app?ssl=true&SslMode=require", "pghost", verify_full},
      // ssl needs no value: its presence alone checks certificate and host.
      {"jdbc:postgresql://pghost/app?ssl", "pghost", verify_full},
      {"jdbc:postgresql://pghost/app?ssl=", "pghost", verify_full},
      {"jdbc:postgresql://pghost/app?user=ann&ssl&loglevel=2", "pghost", verify_full},
      // ssl=false leaves the driver at its default, prefer.
      {"jdbc:postgresql://pghost/app?ssl=false", "pghost", prefer},
      // The Redshift driver speaks TLS and checks the chain by default.
      {"jdbc:redshift://rs.example.com:5439/dev", "rs.example.com", verify_ca},
      {"jdbc:redshift://rs.example.com:5439/dev?ssl=true", "rs.example.com", verify_ca},
      {"jdbc:redshift://rs.example.com:5439/dev?ssl=false", "rs.example.com", disable},
      {"jdbc:redshift://rs.example.com:5439/dev?sslmode=verify-full", "rs.example.com", verify_full},
      {"jdbc:redshift://rs.example.com:5439/dev?sslfactory=com.amazon.redshift.ssl.NonValidatingFactory",
       "rs.example.com", require},
      {"jdbc:postgresql://pghost/app?ssl=true&sslmode=require", "pghost", require},
      {"jdbc:postgresql://pghost/app?sslmode=require&ssl=true", "pghost", require},
      {"jdbc:postgresql://pghost/app?sslmode=verify-full&ssl=false", "pghost", verify_full},
      {"jdbc:postgresql://pghost/app?ssl=true&sslmode=disable", "pghost", disable},
      {"jdbc:postgresql://pghost/app?sslmode=verify-ca", "pghost", verify_ca},
      {"jdbc:postgresql://pghost/app?sslmode=allow", "pghost", prefer},
      {"jdbc:postgresql://pghost/app?ssl=true&sslfactory=org.postgresql.ssl.NonValidatingFactory", "pghost",
       require},
      {"jdbc:postgresql://pghost/app?sslmode=prefer&sslfactory=org.postgresql.ssl.NonValidatingFactory", "pghost",
       prefer},
      // MySQL Connector/J: sslMode as named and deciding; the legacy switches.
      {"jdbc:mysql://myhost/shop?sslMode=VERIFY_IDENTITY", "myhost", verify_full},
      {"jdbc:mysql://myhost/shop?sslMode=VERIFY_CA", "myhost", verify_ca},
      {"jdbc:mysql://myhost/shop?sslMode=REQUIRED", "myhost", require},
      {"jdbc:mysql://myhost/shop?sslMode=PREFERRED", "myhost", prefer},
      {"jdbc:mysql://myhost/shop?sslMode=DISABLED&useSSL=true", "myhost", disable},
      // One key twice: the stricter of its values, in either order.
      {"jdbc:mysql://myhost/shop?sslMode=VERIFY_IDENTITY&sslMode=DISABLED", "myhost", verify_full},
      {"jdbc:mysql://myhost/shop?sslMode=DISABLED&sslMode=VERIFY_IDENTITY", "myhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=true;encrypt=false", "sqlhost", verify_full},
      {"jdbc:vertica://vhost:5433/db?TLSmode=verify-ca&TLSmode=disable", "vhost", verify_ca},
      {"jdbc:mysql://myhost/shop?useSSL=true&verifyServerCertificate=true", "myhost", verify_ca},
      {"jdbc:mysql://myhost/shop?verifyServerCertificate=true", "myhost", verify_ca},
      {"jdbc:mysql://myhost/shop?useSSL=true&requireSSL=true&verifyServerCertificate=false", "myhost", require},
      {"jdbc:mysql://myhost/shop?useSSL=true", "myhost", require},
      {"jdbc:mysql://myhost/shop?useSSL=false&verifyServerCertificate=true", "myhost", disable},
      {"jdbc:mysql+srv://myhost/shop?useSSL=true&verifyServerCertificate=true", "myhost", verify_ca},
      {"jdbc:mysql+srv://myhost/shop?sslMode=DISABLED&useSSL=true", "myhost", disable},
      // A host's own properties outweigh the URL's for that host.
      {"jdbc:mysql://address=(host=myhost)(port=3306)(sslMode=VERIFY_IDENTITY)/app", "myhost", verify_full},
      {"jdbc:mysql://(host=myhost,port=3306,sslMode=VERIFY_CA)/app", "myhost", verify_ca},
      {"jdbc:mysql://address=(host=myhost)(sslMode=REQUIRED)/app?sslMode=DISABLED", "myhost", require},
      {"jdbc:mysql://address=(host=myhost)(useSSL=true)(verifyServerCertificate=true)/app", "myhost", verify_ca},
      // MariaDB Connector/J: 3.x sslMode, 2.x useSsl checking host and chain.
      {"jdbc:mariadb://mhost/shop?sslMode=verify-full", "mhost", verify_full},
      {"jdbc:mariadb://mhost/shop?sslMode=verify-ca", "mhost", verify_ca},
      {"jdbc:mariadb://mhost/shop?sslMode=trust", "mhost", require},
      {"jdbc:mariadb://mhost/shop?sslMode=disable", "mhost", disable},
      {"jdbc:mariadb://mhost/shop?useSsl=true", "mhost", verify_full},
      {"jdbc:mariadb://mhost/shop?useSSL=true", "mhost", verify_full},
      {"jdbc:mariadb://mhost/shop?useSsl=true&trustServerCertificate=true", "mhost", require},
      {"jdbc:mariadb://mhost/shop?useSsl=true&disableSslHostnameVerification=true", "mhost", verify_ca},
      {"jdbc:mariadb://mhost/shop?useSsl=false", "mhost", disable},
      {"jdbc:mariadb://mhost/shop?sslMode=trust&useSsl=true", "mhost", verify_full},
      // The 3.x driver's own aliases of each sslMode: true and 1 check the
      // host as VERIFY_IDENTITY does, REQUIRED trusts as trust does.
      {"jdbc:mariadb://mhost/shop?sslMode=true", "mhost", verify_full},
      {"jdbc:mariadb://mhost/shop?sslMode=TRUE", "mhost", verify_full},
      {"jdbc:mariadb://mhost/shop?sslMode=1", "mhost", verify_full},
      {"jdbc:mariadb://mhost/shop?sslMode=VERIFY_IDENTITY", "mhost", verify_full},
      {"jdbc:mariadb://mhost/shop?sslMode=VERIFY_CA", "mhost", verify_ca},
      {"jdbc:mariadb://mhost/shop?sslMode=REQUIRED", "mhost", require},
      {"jdbc:mariadb://mhost/shop?sslMode=false", "mhost", disable},
      {"jdbc:mariadb://mhost/shop?sslMode=0", "mhost", disable},
      {"jdbc:mariadb://mhost/shop?sslMode=DISABLED", "mhost", disable},
      {"jdbc:mariadb://mhost/shop?sslMode=0&useSsl=true", "mhost", verify_full},
      // SQL Server JDBC: encrypt checks unless the certificate is trusted; strict always checks.
      {"jdbc:sqlserver://sqlhost:1433;encrypt=true", "sqlhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=mandatory", "sqlhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=true;trustServerCertificate=false", "sqlhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=true;trustServerCertificate=true", "sqlhost", require},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=strict", "sqlhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=strict;trustServerCertificate=true", "sqlhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=true;hostNameInCertificate=*.example.net", "sqlhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=false", "sqlhost", disable},
      {"jdbc:sqlserver://sqlhost:1433;encrypt=optional", "sqlhost", disable},
      {"jdbc:sqlserver://sqlhost:1433;trustServerCertificate=true", "sqlhost", require},
      {"jdbc:sqlserver://sqlhost:1433;encrypt={true}", "sqlhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433;encrypt={true};trustServerCertificate={true}", "sqlhost", require},
      {"jdbc:sqlserver://sqlhost:1433;encrypt={false}", "sqlhost", disable},
      // Since 10.2 the driver encrypts and checks the certificate unless told otherwise.
      {"jdbc:sqlserver://sqlhost:1433;databaseName=app", "sqlhost", verify_full},
      {"jdbc:sqlserver://sqlhost:1433", "sqlhost", verify_full},
      // jTDS does not encrypt unless asked.
      {"jdbc:jtds:sqlserver://sqlhost:1433/sales", "sqlhost", std::nullopt},
      // jTDS: ssl=request tries, require encrypts, authenticate checks the chain.
      {"jdbc:jtds:sqlserver://sqlhost:1433/sales;ssl=off", "sqlhost", disable},
      {"jdbc:jtds:sqlserver://sqlhost:1433/sales;ssl=request", "sqlhost", prefer},
      {"jdbc:jtds:sqlserver://sqlhost:1433/sales;ssl=require", "sqlhost", require},
      {"jdbc:jtds:sqlserver://sqlhost:1433/sales;ssl=authenticate", "sqlhost", verify_ca},
      // Vertica JDBC: TLSmode as named.
      {"jdbc:vertica://vhost:5433/db?TLSmode=verify-full", "vhost", verify_full},
      {"jdbc:vertica://vhost:5433/db?TLSmode=verify-ca", "vhost", verify_ca},
      {"jdbc:vertica://vhost:5433/db?TLSmode=require", "vhost", require},
      {"jdbc:vertica://vhost:5433/db?TLSmode=disable", "vhost", disable},
      {"jdbc:vertica://vhost:5433/db?ssl=true", "vhost", require},
      {"jdbc:vertica://vhost:5433/db?ssl=true&TLSmode=verify-full", "vhost", verify_full},
      // Oracle: TCPS checks the chain; the server's name only with a DN match.
      {"jdbc:oracle:thin:@tcps://orahost:2484/svc", "orahost", verify_ca},
      {"jdbc:oracle:thin:@TCPS://orahost:2484/svc", "orahost", verify_ca},
      {"jdbc:oracle:thin:@tcps://orahost:2484/svc?oracle.net.ssl_server_dn_match=true", "orahost", verify_full},
      {"jdbc:oracle:thin:@tcps://orahost:2484/svc?ssl_server_dn_match=on", "orahost", verify_full},
      {"jdbc:oracle:thin:@tcp://orahost:1521/svc", "orahost", std::nullopt},
      {"jdbc:oracle:thin:@//orahost:1521/svc?oracle.net.ssl_server_dn_match=true", "orahost", std::nullopt},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=orahost)(PORT=2484))"
       "(CONNECT_DATA=(SERVICE_NAME=svc))(SECURITY=(SSL_SERVER_DN_MATCH=yes)))",
       "orahost", verify_full},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=orahost)(PORT=2484))"
       "(CONNECT_DATA=(SERVICE_NAME=svc))(SECURITY=(SSL_SERVER_CERT_DN=\"CN=orahost,O=Example\")))",
       "orahost", verify_full},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=orahost)(PORT=2484))"
       "(CONNECT_DATA=(SERVICE_NAME=svc))(SECURITY=(SSL_SERVER_DN_MATCH=no)))",
       "orahost", verify_ca},
      // Oracle Net allows blanks around '=' and the parentheses, line breaks and quoted values.
      {"jdbc:oracle:thin:@(DESCRIPTION = (ADDRESS = (PROTOCOL = TCPS)(HOST = orahost)(PORT = 2484))"
       "(CONNECT_DATA = (SERVICE_NAME = svc)))",
       "orahost", verify_ca},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=( PROTOCOL=\tTCPS )(HOST=orahost)(PORT=2484)))", "orahost", verify_ca},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=\n tcps)(HOST=orahost)(PORT=2484)))", "orahost", verify_ca},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=\"TCPS\")(HOST=\"orahost\")(PORT=2484)))", "orahost",
       verify_ca},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL = TCPS)(HOST=orahost)(PORT=2484))"
       "(SECURITY = (SSL_SERVER_DN_MATCH = yes)))",
       "orahost", verify_full},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=(PROTOCOL = TCP)(HOST=orahost)(PORT=1521))))", "orahost",
       std::nullopt},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPSX)(HOST=orahost)(PORT=1521)))", "orahost", std::nullopt},
      // The Cassandra JDBC wrapper: enablessl uses the driver's default
      // engine, which checks the host unless hostnameverification=false.
      {"jdbc:cassandra://ca.example.com:9042/ks?enablessl=true", "ca.example.com", verify_full},
      {"jdbc:cassandra://ca.example.com:9042/ks?enablessl=true&hostnameverification=true", "ca.example.com",
       verify_full},
      {"jdbc:cassandra://ca.example.com:9042/ks?enablessl=true&hostnameverification=false", "ca.example.com",
       verify_ca},
      {"jdbc:cassandra://ca.example.com:9042/ks?sslenabled=true", "ca.example.com", verify_full},
      {"jdbc:cassandra://ca.example.com:9042/ks?enablessl=false", "ca.example.com", disable},
      {"jdbc:cassandra://ca.example.com:9042/ks", "ca.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = parse_jdbc_url(c.url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->ssl_mode, c.ssl_mode);
  }
}

// The certificate files a URL names go with the connection; what this
// program cannot read (a Java key store, a verifier class) is named.
TEST(ApplyJdbcUrl, CertificateFilesAreKeptAndUnreadTrustSettingsNamed) {
  struct Case {
    const char* url;
    std::optional<std::string> ca, cert, key;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"jdbc:postgresql://h/app?sslmode=verify-ca&sslrootcert=/etc/ssl/ca.pem", "/etc/ssl/ca.pem", {}, {}, {}},
      {"jdbc:postgresql://h/app?sslmode=verify-full&sslcert=/c.pem&sslkey=/k.key&sslrootcert=%2Fca%20x.pem",
       "/ca x.pem", "/c.pem", "/k.key", {}},
      {"jdbc:postgresql://h/app?sslmode=require&sslrootcert=", {}, {}, {}, {}},
      {"jdbc:postgresql://h/app?sslmode=verify-full&sslhostnameverifier=org.example.AllowAll", {}, {}, {},
       {"it sets sslhostnameverifier=org.example.AllowAll, a host-name check of the driver's own that is not used "
        "here; the host name is checked as the TLS mode says."}},
      {"jdbc:mariadb://h/d?sslMode=verify-ca&serverSslCert=/etc/ssl/ca.pem", "/etc/ssl/ca.pem", {}, {}, {}},
      {"jdbc:mariadb://h/d?sslMode=verify-ca&serverSslCert=classpath:ca.pem", {}, {}, {},
       {"it sets serverSslCert=classpath:ca.pem, a certificate this program cannot read from the URL; set the "
        "connection's CA file by hand."}},
      {"jdbc:mysql://h/d?sslMode=VERIFY_CA&trustCertificateKeyStoreUrl=file:/ts.jks&fallbackToSystemTrustStore=false",
       {}, {}, {},
       {"it sets trustCertificateKeyStoreUrl=file:/ts.jks, a Java key store this program cannot read; set the "
        "connection's certificate files by hand.",
        "it sets fallbackToSystemTrustStore=false, so only the key store's certificates were trusted; set the "
        "connection's CA file to them."}},
      // Another driver's parameter is no file of this one's, and is named.
      {"jdbc:mysql://h/d?sslMode=VERIFY_CA&sslrootcert=/ca.pem", {}, {}, {},
       {"it sets sslrootcert=/ca.pem, a TLS setting that is not imported."}},
      // Version and cipher limits, and settings of no meaning here, are named.
      {"jdbc:mysql://h/d?sslMode=VERIFY_CA&tlsVersions=TLSv1.3", {}, {}, {},
       {"it sets tlsVersions=TLSv1.3, a TLS version or cipher limit that is not imported; the connection takes what "
        "the server and this program agree on."}},
      {"jdbc:mariadb://h/d?sslMode=verify-full&enabledSslCipherSuites=TLS_AES_256_GCM_SHA384&clientCertificate=/c.pem",
       {}, {}, {},
       {"it sets enabledSslCipherSuites=TLS_AES_256_GCM_SHA384, a TLS version or cipher limit that is not imported; "
        "the connection takes what the server and this program agree on.",
        "it sets clientCertificate=/c.pem, a TLS setting that is not imported."}},
      {"jdbc:postgresql://h/app?sslmode=require&sslBogusParam=1&loglevel=2", {}, {}, {},
       {"it sets sslBogusParam=1, a TLS setting that is not imported."}},
      // A passphrase is named, never shown.
      {"jdbc:postgresql://h/app?sslmode=verify-full&sslcert=/c.pem&sslkey=/k.pem&sslpassword=keypw", {}, "/c.pem",
       "/k.pem",
       {"it sets sslpassword, the client key's passphrase, which is not imported; choose a client key without a "
        "passphrase."}},
      {"jdbc:mysql://h/d?sslMode=VERIFY_CA&trustCertificateKeyStorePassword=storepw", {}, {}, {},
       {"it sets trustCertificateKeyStorePassword, a TLS setting that is not imported."}},
      // The driver's binary key form is said, with how to convert it.
      {"jdbc:postgresql://h/app?sslmode=verify-full&sslcert=/c.pem&sslkey=/k.pk8", {}, "/c.pem", "/k.pk8",
       {"its client key /k.pk8 is in the driver's binary form; this program reads PEM keys, so convert it (openssl "
        "pkcs8 -inform DER -in /k.pk8 -out key.pem, or openssl pkcs12 for .p12) and choose the PEM file."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ForeignConnection record;
    apply_jdbc_url(*parse_jdbc_url(c.url), record);
    EXPECT_EQ(record.ca_file, c.ca);
    EXPECT_EQ(record.client_cert_file, c.cert);
    EXPECT_EQ(record.client_key_file, c.key);
    std::vector<std::string> notes = record.tls_notes;
    notes.insert(notes.end(), record.unused_tls.begin(), record.unused_tls.end());
    EXPECT_EQ(notes, c.notes);
  }
  // The tool's own file outweighs the URL's, and two files are said.
  ForeignConnection record;
  record.ca_file = "/mine.pem";
  apply_jdbc_url(*parse_jdbc_url("jdbc:postgresql://h/app?sslrootcert=/url.pem"), record);
  EXPECT_EQ(record.ca_file, "/mine.pem");
  EXPECT_EQ(record.tls_notes, (std::vector<std::string>{"it names two CA files (/mine.pem and /url.pem); /mine.pem, "
                                                         "of the tool's own TLS settings, was kept."}));
  ForeignConnection same;
  same.ca_file = "/url.pem";
  apply_jdbc_url(*parse_jdbc_url("jdbc:postgresql://h/app?sslrootcert=/url.pem"), same);
  EXPECT_TRUE(same.tls_notes.empty());
}

// A rediss:// URL's own keys that turn the check off for some clients
// (redis-py's ssl_cert_reqs=none, an insecure flag) are not taken: the
// import checks the certificate and its name, and the preview names them.
TEST(ParseJdbcUrl, ARedissUrlKeepsItsChecksWhateverItsOtherKeysSay) {
  const std::pair<const char*, const char*> cases[] = {
      {"rediss://h?ssl_cert_reqs=none", "ssl_cert_reqs"},
      {"rediss://h:6380/0?ssl_cert_reqs=CERT_NONE", "ssl_cert_reqs"},
      {"rediss://h?insecure=true", "insecure"},
      {"jdbc:rediss://h?ssl_check_hostname=false", "ssl_check_hostname"},
  };
  for (const auto& [url, key] : cases) {
    SCOPED_TRACE(url);
    auto parts = parse_jdbc_url(url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->ssl_mode, SslMode::verify_full);
    ASSERT_EQ(parts->unused_tls.size(), 1u);
    EXPECT_TRUE(parts->unused_tls.front().starts_with(std::string("it sets ") + key + "=")) << parts->unused_tls.front();
  }
}

// Each spelling of the servers' own URLs that turns TLS on or off.
TEST(ParseJdbcUrl, RedisUrlsTakeEachTlsSpelling) {
  const std::pair<const char*, SslMode> cases[] = {
      {"redis://h", SslMode::disable},           {"redis://h?ssl=true", SslMode::verify_full},
      {"redis://h?tls=true", SslMode::verify_full}, {"redis://h:6380/2?ssl=1", SslMode::verify_full},
      {"redis://h?ssl=false", SslMode::disable}, {"rediss://h", SslMode::verify_full},
      {"rediss://h?ssl=false", SslMode::verify_full}, {"redis://h?ssl", SslMode::verify_full},
      // Behind "jdbc:" as a tool writes it, the same.
      {"jdbc:rediss://h:6380/0", SslMode::verify_full}, {"jdbc:redis://h?ssl", SslMode::verify_full},
      {"jdbc:redis:rediss://h:6380", SslMode::verify_full}, {"jdbc:redis:redis://h", SslMode::disable},
  };
  for (const auto& [url, mode] : cases) {
    SCOPED_TRACE(url);
    auto parts = parse_jdbc_url(url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "h");
    EXPECT_EQ(parts->ssl_mode, mode);
  }
}

// A TLS switch whose value no driver documents leaves the rest of the URL
// read: the import takes TLS with every check on and names the value.
TEST(ParseJdbcUrl, AnUnknownTlsValueKeepsTheUrlAndChecksEverything) {
  struct Case {
    const char* url;
    std::string host;
    std::string database;
    std::vector<std::string> unknown;
  };
  const Case cases[] = {
      {"mongodb://ann@mhost:27018/app?tls=maybe", "mhost", "app", {"tls=maybe"}},
      {"mongodb://mhost/app?authSource=admin&SSL=sometimes&tls=false", "mhost", "app", {"SSL=sometimes"}},
      {"mongodb://mhost/app?tlsInsecure=true&ssl=%71", "mhost", "app", {"ssl=q"}},
      {"mongodb+srv://cluster.example/app?tls=perhaps", "cluster.example", "app", {"tls=perhaps"}},
      {"redis://h:6380/2?ssl=sometimes", "h", "2", {"ssl=sometimes"}},
      {"redis://h?tls=perhaps&ssl=false", "h", "0", {"tls=perhaps"}},
      {"rediss://h?ssl=nah", "h", "0", {"ssl=nah"}},
      {"redis://h?sslmode=very-strict", "h", "0", {"sslmode=very-strict"}},
      // Vertica's driver documents four TLSmode words; try_verify is none.
      {"jdbc:vertica://h:5433/db?TLSmode=try_verify", "h", "db", {"TLSmode=try_verify"}},
      {"jdbc:vertica://h:5433/db?TLSmode=require&tlsmode=Maybe", "h", "db", {"tlsmode=Maybe"}},
      {"jdbc:vertica://h:5433/db?ssl=true&TLSmode=", "h", "db", {"TLSmode="}},
      // pgjdbc, Connector/J and MariaDB's driver refuse an sslMode word
      // they do not document; none falls back to plain text.
      {"jdbc:postgresql://h:5432/db?user=u&sslmode=verify-fulll", "h", "db", {"sslmode=verify-fulll"}},
      {"jdbc:postgresql://h:5432/db?ssl=true&sslmode=verify-fulll", "h", "db", {"sslmode=verify-fulll"}},
      {"jdbc:postgresql://h:5432/db?ssl_mode=strict", "h", "db", {"ssl_mode=strict"}},
      {"jdbc:redshift://h:5439/db?sslmode=verify-fulll", "h", "db", {"sslmode=verify-fulll"}},
      {"jdbc:mysql://h:3306/db?user=u&sslMode=VERIFY_IDENTITYY", "h", "db", {"sslMode=VERIFY_IDENTITYY"}},
      {"jdbc:mysql://h:3306/db?useSSL=true&sslMode=VERIFY_IDENTITYY", "h", "db", {"sslMode=VERIFY_IDENTITYY"}},
      {"jdbc:mariadb://h/db?user=u&sslMode=verify-fulll", "h", "db", {"sslMode=verify-fulll"}},
      // The file gives an encrypt setting: it is named, not taken for none.
      {"jdbc:sqlserver://h:1433;databaseName=x;user=u;encrypt=mandatoryy", "h", "x", {"encrypt=mandatoryy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = parse_jdbc_url(c.url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->database, c.database);
    EXPECT_EQ(parts->ssl_mode, SslMode::verify_full);
    ForeignConnection record;
    record.ssl_mode = SslMode::require;
    apply_jdbc_url(*parts, record);
    EXPECT_EQ(record.ssl_mode, SslMode::verify_full);
    EXPECT_EQ(record.unknown_tls, c.unknown);
  }
  // A known value beside it is read as before, and no note is made.
  auto known = parse_jdbc_url("mongodb://mhost/app?tls=false");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->ssl_mode, SslMode::disable);
  ForeignConnection record;
  apply_jdbc_url(*known, record);
  EXPECT_TRUE(record.unknown_tls.empty());
}

TEST(ParseJdbcUrl, MongoUrlsGoThroughTheConnectionUrlReader) {
  auto parts = parse_jdbc_url("mongodb://ann:secret@mhost:27018/app");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "mongodb");
  EXPECT_EQ(parts->host, "mhost");
  EXPECT_EQ(parts->port, 27018);
  EXPECT_EQ(parts->user, "ann");
  EXPECT_EQ(parse_jdbc_url("mongodb://"), std::nullopt);
  // Behind "jdbc:" too: an SRV address means TLS with every check.
  auto srv = parse_jdbc_url("jdbc:mongodb+srv://h.example.com/db");
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->host, "h.example.com");
  EXPECT_EQ(srv->ssl_mode, SslMode::verify_full);
}

TEST(ApplyJdbcUrl, FillsOnlyGaps) {
  ForeignConnection record;
  record.host = "kept";
  record.properties["role"] = "mine";
  auto parts = parse_jdbc_url("jdbc:snowflake://sfhost:443/db?role=r1&warehouse=WH");
  ASSERT_TRUE(parts);
  apply_jdbc_url(*parts, record);
  EXPECT_EQ(record.engine, EngineKind::snowflake);
  EXPECT_EQ(record.host, "kept");
  EXPECT_EQ(record.port, 443);
  EXPECT_EQ(record.database, "db");
  EXPECT_EQ(record.properties, (std::map<std::string, std::string>{{"role", "mine"}, {"warehouse", "WH"}}));

  ForeignConnection unknown;
  apply_jdbc_url(*parse_jdbc_url("jdbc:db2://h:50000/x"), unknown);
  EXPECT_EQ(unknown.engine, std::nullopt);
  EXPECT_EQ(unknown.host, "h");
}

// A tool's own TLS setting and its URL's may disagree; the stronger wins.
TEST(ApplyJdbcUrl, TheStrongerTlsModeWins) {
  struct Case {
    std::optional<SslMode> record;
    const char* url;
    std::optional<SslMode> want;
  };
  using enum SslMode;
  const Case cases[] = {
      {require, "jdbc:postgresql://h/app?ssl=true", verify_full},
      {verify_full, "jdbc:postgresql://h/app?ssl=false", verify_full},
      {disable, "jdbc:mysql://h/app?sslMode=VERIFY_CA", verify_ca},
      {verify_ca, "jdbc:mysql://h/app", verify_ca},
      {std::nullopt, "jdbc:sqlserver://h;encrypt=true;trustServerCertificate=true", require},
      {std::nullopt, "jdbc:postgresql://h/app", std::nullopt},
      // The driver's default stands only where nothing said otherwise.
      {std::nullopt, "jdbc:sqlserver://h:1433;databaseName=app", verify_full},
      {disable, "jdbc:sqlserver://h:1433;databaseName=app", disable},
      {require, "jdbc:sqlserver://h:1433;databaseName=app", require},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ForeignConnection record;
    record.ssl_mode = c.record;
    apply_jdbc_url(*parse_jdbc_url(c.url), record);
    EXPECT_EQ(record.ssl_mode, c.want);
  }
}

// The preview says why a mode is not the one a setting of the file named.
TEST(ApplyJdbcUrl, NotesWhatTheImportChanged) {
  struct Case {
    std::optional<SslMode> record;
    const char* url;
    std::vector<std::string> notes;
  };
  using enum SslMode;
  const Case cases[] = {
      {require, "jdbc:postgresql://h/app?sslmode=verify-full",
       {"its TLS settings disagree (require and verify-full), so it was imported as the stronger, verify-full."}},
      {verify_full, "jdbc:postgresql://h/app?ssl=false",
       {"its TLS settings disagree (verify-full and prefer), so it was imported as the stronger, verify-full."}},
      {require, "jdbc:postgresql://h/app?sslmode=require", {}},
      {require, "jdbc:postgresql://h/app", {}},
      {std::nullopt, "jdbc:sqlserver://h:1433;databaseName=app",
       {"no encrypt setting is given, and the SQL Server driver then encrypts and checks the certificate, "
        "so it was imported as verify-full."}},
      {disable, "jdbc:sqlserver://h:1433", {}},
      // One key given twice: the stricter value is kept, and said.
      {std::nullopt, "jdbc:mysql://db.example.com:3306/d?sslMode=VERIFY_IDENTITY&sslMode=DISABLED",
       {"it gives sslmode more than once (VERIFY_IDENTITY and DISABLED), so it was imported as the stricter, "
        "verify-full."}},
      {std::nullopt, "jdbc:mysql://h/d?sslMode=DISABLED&sslMode=REQUIRED",
       {"it gives sslmode more than once (DISABLED and REQUIRED), so it was imported as the stricter, require."}},
      {std::nullopt, "jdbc:postgresql://h/app?sslmode=verify-ca&ssl=true&sslmode=disable",
       {"it gives sslmode more than once (verify-ca and disable), so it was imported as the stricter, verify-ca."}},
      {std::nullopt, "jdbc:mariadb://h/d?useSsl=true&useSsl=false",
       {"it gives usessl more than once (true and false), so it was imported as the stricter, verify-full."}},
      {std::nullopt, "jdbc:mysql://h/d?sslMode=REQUIRED&sslMode=REQUIRED", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ForeignConnection record;
    record.ssl_mode = c.record;
    apply_jdbc_url(*parse_jdbc_url(c.url), record);
    EXPECT_EQ(record.tls_notes, c.notes);
  }
}

}  // namespace
}  // namespace cv::store
