/*
 * Turns a connection and a set of options into the arguments, environment and config text one dump
 * or restore tool runs with; it starts no process and writes no file itself. dump_command and
 * restore_command pick the tool by family, have a connection builder add its part to a
 * ToolCommand, then append the flags of that tool. The PostgreSQL builder puts the connection in
 * an argument, while the MySQL and MongoDB builders put it in config_text. ScriptEditStream is
 * separate from the builders: it rewrites a script while it is streamed, and is fed in file order
 * and then finished once. validate_dump_options checks options that dump_command takes as they
 * are.
 */
#include "core/backup/tool_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/backup/script_guard.hpp"
#include "core/backup/tool_sessions.hpp"
#include "core/dialect/white_space.hpp"
#include "core/url/percent.hpp"

namespace cv::backup {
namespace {

constexpr std::string_view kBothQuotes =
    "The password contains both kinds of quotes, which MySQL option files cannot hold. Change "
    "the password or back up with another tool.";

// Quotes a value for a libpq connection string, where a backslash escapes a quote or another
// backslash: it's becomes 'it\'s'. The quotes are put around plain values too, so a value with
// spaces stays one value and an empty one becomes '' instead of running into the next keyword.
std::string pg_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// With a tunnel open the tool must dial its local end, because the stored host may be reachable
// only from the far side. dial_port has to make the same choice, or host and port would belong to
// different servers.
std::string dial_host(const ToolConnection& connection) {
  return connection.tunnel ? connection.tunnel->ip_text() : connection.host;
}

std::uint16_t dial_port(const ToolConnection& connection) {
  return connection.tunnel ? connection.tunnel->port : connection.port;
}

// A missing key and a blank value give the same result, so callers use value_or or a plain test
// and never put an empty parameter in the URI.
std::optional<std::string> property(const ToolConnection& connection, const std::string& key) {
  const auto it = connection.properties.find(key);
  if (it == connection.properties.end()) return std::nullopt;
  const std::string_view value = trim_unicode_white_space(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// BackupContent::all adds nothing: the tools write or load both parts unless told otherwise.
// pg_dump and pg_restore share these two flag names, so both builders call this.
void push_content_flag(ToolCommand& command, BackupContent content) {
  if (content == BackupContent::schema_only) command.args.emplace_back("--schema-only");
  if (content == BackupContent::data_only) command.args.emplace_back("--data-only");
}

// The default covers plain and also any format pg_dump has no letter for here.
char pg_format_letter(BackupFormat format) {
  switch (format) {
    case BackupFormat::custom: return 'c';
    case BackupFormat::directory: return 'd';
    case BackupFormat::tar: return 't';
    default: return 'p';
  }
}

}  // namespace

std::string percent_encode(std::string_view text) { return url::percent_encode(text); }

// Quotes a value for a MySQL option file. Double quotes are used unless the value holds one, then
// single quotes: a"b becomes 'a"b'. The quote character inside is not escaped, so a value with
// both kinds is refused. Line breaks are written as escapes because a raw one would end the
// option's line and start another.
Result<std::string> quote_option_value(std::string_view value) {
  char quote = '"';
  if (value.find('"') != std::string_view::npos) {
    if (value.find('\'') != std::string_view::npos) {
      return std::unexpected(AppError::invalid_input(kBothQuotes));
    }
    quote = '\'';
  }
  std::string out(1, quote);
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += quote;
  return out;
}

// Collects keyword and value pairs first and quotes them in one place at the end, so a new keyword
// needs only another pair. The whole string becomes a single argument: psql, pg_dump and
// pg_restore accept a connection string where a database name is expected.
void pg_tool_connection(ToolCommand& command, const ToolConnection& connection,
                        std::uint32_t tool_major, std::string_view database) {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  pairs.emplace_back("host", connection.host);
  // libpq connects to hostaddr but still compares the certificate with host. That is why host
  // keeps the stored name here, and why verify_full needs no name warning through a tunnel, unlike
  // in the other two families.
  if (connection.tunnel) pairs.emplace_back("hostaddr", connection.tunnel->ip_text());
  pairs.emplace_back("port", std::to_string(dial_port(connection)));
  pairs.emplace_back("user", connection.username);
  pairs.emplace_back("dbname", std::string(database));
  pairs.emplace_back("sslmode", std::string(ssl_mode_name(connection.ssl_mode)));
  if (connection.ssl_mode != SslMode::disable) {
    const TlsFiles& tls = connection.tls_files;
    if (tls.ca_file) {
      pairs.emplace_back("sslrootcert", *tls.ca_file);
    } else if ((connection.ssl_mode == SslMode::verify_ca ||
                connection.ssl_mode == SslMode::verify_full) &&
               tool_major >= 16) {
      pairs.emplace_back("sslrootcert", "system");
    }
    if (tls.client_cert_file) {
      pairs.emplace_back("sslcert", *tls.client_cert_file);
      // Without a key file of its own, the certificate file is named for both, as for a PEM file
      // that holds the certificate and the key.
      pairs.emplace_back("sslkey", tls.client_key_file.value_or(*tls.client_cert_file));
    }
  }
  pairs.emplace_back("connect_timeout", std::to_string(connection.connect_timeout_secs));
  pairs.emplace_back("application_name", connection.session_mark.value_or("Corvalith"));
  std::string text;
  for (const auto& [keyword, value] : pairs) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{}={}", keyword, pg_quote(value));
  }
  command.args.push_back("--dbname=" + text);
  // Without a stored password the variable is not set. The commands also pass --no-password, so
  // the tool fails instead of waiting at a prompt.
  if (connection.password) command.env.emplace_back("PGPASSWORD", *connection.password);
}

// Builds the option file line by line and stores it in the command only at the end, so a refused
// value leaves config_text unset. Order matters: a line belongs to the last group header above it,
// so the shared settings, TLS files included, must come before [mysql].
Result<void> mysql_tool_connection(ToolCommand& command, const ToolConnection& connection,
                                   const ToolFacts& tool) {
  std::vector<std::string> lines = {"[client]"};
  auto add_quoted = [&](std::string_view key, std::string_view value) -> Result<void> {
    auto quoted = quote_option_value(value);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    lines.push_back(fmt::format("{}={}", key, *quoted));
    return {};
  };
  if (auto r = add_quoted("host", dial_host(connection)); !r) return r;
  lines.push_back(fmt::format("port={}", dial_port(connection)));
  // On Unix a MySQL client takes the host name localhost to mean the local socket and ignores the
  // port. Forcing TCP makes it dial the host and port given above.
  lines.emplace_back("protocol=TCP");
  if (auto r = add_quoted("user", connection.username); !r) return r;
  if (connection.password) {
    if (auto r = add_quoted("password", *connection.password); !r) return r;
  }
  const bool tunnel = connection.tunnel.has_value();
  // Set for the two cases where a MariaDB client cannot do the check asked for: verify_ca, and
  // verify_full through a tunnel, where the dialled address is not the server's name. Both are
  // settled in one place after the switch.
  bool unverified = false;
  switch (connection.ssl_mode) {
    case SslMode::disable:
      lines.emplace_back(tool.mariadb ? "skip-ssl" : "ssl-mode=DISABLED");
      break;
    case SslMode::prefer:
      // No ssl line is added for MariaDB here, so encryption is not demanded as it is under
      // require.
      lines.emplace_back(tool.mariadb ? "skip-ssl-verify-server-cert" : "ssl-mode=PREFERRED");
      break;
    case SslMode::require:
      if (tool.mariadb) {
        lines.emplace_back("ssl");
        lines.emplace_back("skip-ssl-verify-server-cert");
      } else {
        lines.emplace_back("ssl-mode=REQUIRED");
      }
      break;
    case SslMode::verify_ca:
      if (tool.mariadb) {
        unverified = true;
      } else {
        lines.emplace_back("ssl-mode=VERIFY_CA");
      }
      break;
    case SslMode::verify_full:
      if (tunnel) command.warnings.emplace_back(kTunnelNameWarning);
      if (tool.mariadb) {
        if (tunnel) {
          unverified = true;
        } else {
          lines.emplace_back("ssl");
          lines.emplace_back("ssl-verify-server-cert");
        }
      } else {
        // VERIFY_IDENTITY compares the certificate with the dialled host, which through a tunnel
        // is the local end, so the check would fail. VERIFY_CA keeps the check of the chain.
        lines.emplace_back(tunnel ? "ssl-mode=VERIFY_CA" : "ssl-mode=VERIFY_IDENTITY");
      }
      break;
  }
  if (unverified) {
    // With a CA file a MariaDB client still checks the chain (it refuses a
    // certificate of another CA), only not the name. Without one it would
    // log in with the password over a connection nobody checked, although
    // the user asked for a check.
    if (!connection.tls_files.ca_file) {
      return std::unexpected(AppError::tls(fmt::format(
          "{} Choose a MySQL client program in Settings → Engines, or set the SSL mode to "
          "require.",
          kMariadbUnverifiedWarning)));
    }
    lines.emplace_back("ssl");
    lines.emplace_back("skip-ssl-verify-server-cert");
  }
  // Without TLS, a login by caching_sha2_password, the default since MySQL 8, may need the
  // server's RSA key to encrypt the password. This line lets the client ask for that key. MariaDB
  // clients do not know the option.
  if (connection.ssl_mode == SslMode::disable && !tool.mariadb && tool.major >= 8) {
    lines.emplace_back("get-server-public-key");
  }
  if (connection.ssl_mode != SslMode::disable) {
    const TlsFiles& tls = connection.tls_files;
    if (tls.ca_file) {
      if (auto r = add_quoted("ssl-ca", *tls.ca_file); !r) return r;
    }
    if (tls.client_cert_file) {
      if (auto r = add_quoted("ssl-cert", *tls.client_cert_file); !r) return r;
      if (auto r = add_quoted("ssl-key", tls.client_key_file.value_or(*tls.client_cert_file));
          !r) {
        return r;
      }
    }
  }
  // The client's connect follows the connect time-out as every other one
  // does: without it a server that accepts and then says nothing holds it
  // for ever. In the client's own group, which the dump tools (they take
  // no such option and would warn about it) do not read.
  const std::optional<std::string> mark =
      connection.session_mark ? mysql_mark_statement(connection.engine, *connection.session_mark)
                              : std::nullopt;
  // The header is written if either line below it is needed. With a time-out of 0 and no mark the
  // file ends with the [client] group.
  if (connection.connect_timeout_secs > 0 || mark) lines.emplace_back("[mysql]");
  if (connection.connect_timeout_secs > 0) {
    lines.push_back(fmt::format("connect-timeout={}", connection.connect_timeout_secs));
  }
  // Its first statement, before any of the script's (and again on a
  // reconnect): the mark the stop finds its session by.
  if (mark) {
    if (auto r = add_quoted("init-command", *mark); !r) return r;
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // MySQL programs accept this option only ahead of their others, so its position matters when it
  // is joined with args.
  command.config_option = "--defaults-extra-file=";
  command.config_text = std::move(text);
  return {};
}

// Builds one connection URI out of hosts, login and parameters. This builder has no failure path:
// what the tool cannot honour becomes a warning on the command.
void mongo_tool_connection(ToolCommand& command, const ToolConnection& connection) {
  const bool tunnel = connection.tunnel.has_value();
  // An SRV lookup would return the servers' own addresses and lead the tool past the tunnel, so a
  // tunnel turns it off. The property counts only when it is exactly "true" after trimming.
  const bool srv = !tunnel && property(connection, "srv") == std::optional<std::string>("true");
  std::string hosts;
  if (tunnel) {
    const SocketAddress& address = *connection.tunnel;
    // An IPv6 address needs brackets, or its colons could not be told from the one before the
    // port: [::1]:27018.
    hosts = address.family == SocketAddress::Family::ipv6
                ? fmt::format("[{}]:{}", address.ip_text(), address.port)
                : fmt::format("{}:{}", address.ip_text(), address.port);
  } else if (srv) {
    // An mongodb+srv URI takes a single name without a port, so only the text before the first
    // comma is used and connection.port is left out. With no comma, find gives npos and substr
    // keeps the whole host.
    hosts = std::string(trim_unicode_white_space(
        std::string_view(connection.host).substr(0, connection.host.find(','))));
  } else {
    // Splits the host list at commas, skips blank pieces and adds the default port where a piece
    // names none. With port 27017, "a, b:27018," becomes "a:27017,b:27018".
    std::string_view rest = connection.host;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_unicode_white_space(rest.substr(0, comma));
      if (!piece.empty()) {
        if (!hosts.empty()) hosts += ',';
        hosts += piece;
        if (piece.find(':') == std::string_view::npos) hosts += fmt::format(":{}", connection.port);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const std::string_view user = trim_unicode_white_space(connection.username);
  std::string userinfo;
  // Without a user name the password is left out as well, and so are authSource and authMechanism
  // below. Both parts are percent-encoded because a raw '@', ':' or '/' in them would change where
  // the URI's parts begin.
  if (!user.empty()) {
    userinfo = percent_encode(user);
    if (connection.password) userinfo += ":" + percent_encode(*connection.password);
    userinfo += "@";
  }
  std::vector<std::pair<std::string_view, std::string>> params;
  // The run's mark, as the server's current operations show the tool's.
  params.emplace_back("appName", connection.session_mark.value_or("Corvalith"));
  if (!user.empty()) {
    params.emplace_back("authSource", property(connection, "auth_source").value_or("admin"));
    if (auto mech = property(connection, "auth_mechanism")) params.emplace_back("authMechanism", *mech);
  }
  // The tunnel leads to one server. Without directConnection the driver could discover the replica
  // set and dial the members' advertised addresses, which do not go through the tunnel. For the
  // same reason the stored replica_set and direct_connection are read only without one.
  if (tunnel) {
    params.emplace_back("directConnection", "true");
  } else {
    if (auto set = property(connection, "replica_set")) params.emplace_back("replicaSet", *set);
    if (auto direct = property(connection, "direct_connection")) {
      params.emplace_back("directConnection", *direct);
    }
  }
  if (auto pref = property(connection, "read_preference")) params.emplace_back("readPreference", *pref);
  // Seconds to milliseconds, 10 becoming 10000. The product is taken in 64 bits because a 32-bit
  // one would wrap from 4294968 seconds on.
  const std::string timeout = std::to_string(std::uint64_t{connection.connect_timeout_secs} * 1000);
  params.emplace_back("connectTimeoutMS", timeout);
  params.emplace_back("serverSelectionTimeoutMS", timeout);
  if (connection.ssl_mode == SslMode::disable) {
    params.emplace_back("tls", "false");
  } else {
    params.emplace_back("tls", "true");
    // With tls=true there is no falling back to an unencrypted connection, so prefer acts like
    // require here: encrypted, with the certificate unchecked.
    if (connection.ssl_mode == SslMode::prefer || connection.ssl_mode == SslMode::require) {
      params.emplace_back("tlsInsecure", "true");
    } else if (tunnel) {
      // The name in the certificate cannot match the tunnel's local address, so only the name
      // check is dropped; the chain is still checked.
      params.emplace_back("tlsAllowInvalidHostnames", "true");
      command.warnings.emplace_back(kTunnelNameWarning);
    }
    const TlsFiles& tls = connection.tls_files;
    if (tls.ca_file) params.emplace_back("tlsCAFile", *tls.ca_file);
    if (tls.client_cert_file) {
      params.emplace_back("tlsCertificateKeyFile", *tls.client_cert_file);
      // A key path equal to the certificate's already means one combined file, so the warning is
      // given only when the two differ.
      if (tls.client_key_file && *tls.client_key_file != *tls.client_cert_file) {
        command.warnings.emplace_back(
            "mongodump needs the client certificate and key in one .pem file; the key file was "
            "not used.");
      }
    }
  }
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    // Values are encoded because a '&' or '=' inside a file path or a property would otherwise
    // split or add a parameter. The names are fixed words and need none.
    query += fmt::format("{}={}", name, percent_encode(value));
  }
  const std::string uri =
      fmt::format("{}://{}{}/?{}", srv ? "mongodb+srv" : "mongodb", userinfo, hosts, query);
  command.config_option = "--config=";
  command.config_text = "uri: \"" + uri + "\"\n";
}

// The output path is given twice: as the tool's own argument and in output_path for the code that
// runs the command. Failure comes from the MySQL connection builder or from sqlite, which has no
// tool.
Result<ToolCommand> dump_command(BackupFamily family, const ToolConnection& connection,
                                 const ToolFacts& tool, const DumpOptions& options,
                                 std::string_view output_path) {
  ToolCommand command;
  command.family = family;
  command.output_path = std::string(output_path);
  auto& args = command.args;
  switch (family) {
    case BackupFamily::postgres:
      pg_tool_connection(command, connection, tool.major, options.database);
      args.emplace_back("--verbose");
      args.emplace_back("--no-password");
      args.push_back(fmt::format("--format={}", pg_format_letter(options.format)));
      args.push_back(fmt::format("--file={}", output_path));
      push_content_flag(command, options.content);
      for (const auto& schema : options.schemas) args.push_back("--schema=" + schema);
      for (const auto& table : options.tables) args.push_back("--table=" + table);
      if (options.no_owner) args.emplace_back("--no-owner");
      // pg_dump ignores --clean for archive formats, where the choice is made at restore time by
      // pg_restore. It accepts --if-exists only together with --clean.
      if (options.format == BackupFormat::plain && options.clean) {
        args.emplace_back("--clean");
        args.emplace_back("--if-exists");
      }
      return command;
    case BackupFamily::mysql: {
      if (auto r = mysql_tool_connection(command, connection, tool); !r) {
        return std::unexpected(std::move(r.error()));
      }
      const bool singlestore = connection.engine == EngineKind::singlestore;
      // The option is on by default, so for SingleStore it becomes a warning rather than an error,
      // and the flag itself is left out below.
      if (singlestore && options.single_transaction) {
        command.warnings.emplace_back(
            "SingleStore has no consistent snapshot: each table is dumped as of its own "
            "moment.");
      }
      args.emplace_back("--verbose");
      args.push_back(fmt::format("--result-file={}", output_path));
      args.emplace_back("--default-character-set=utf8mb4");
      args.emplace_back("--hex-blob");
      args.emplace_back("--no-tablespaces");
      if (options.single_transaction && !singlestore) args.emplace_back("--single-transaction");
      if (options.routines) args.emplace_back("--routines");
      // mysqldump writes triggers and DROP TABLE statements by default, so leaving them out takes
      // an explicit skip flag. Routines and events are the other way round and are named only when
      // wanted.
      args.emplace_back(options.triggers ? "--triggers" : "--skip-triggers");
      if (options.events) args.emplace_back("--events");
      if (!options.clean) args.emplace_back("--skip-add-drop-table");
      if (options.content == BackupContent::schema_only) args.emplace_back("--no-data");
      if (options.content == BackupContent::data_only) args.emplace_back("--no-create-info");
      // MariaDB's dump tool knows neither option and would stop on them. GTID statements are kept
      // out because loading them needs extra privileges and changes server-wide state. From
      // version 8 mysqldump also queries column statistics, a table older servers do not have.
      if (!tool.mariadb) {
        args.emplace_back("--set-gtid-purged=OFF");
        if (tool.major >= 8) args.emplace_back("--skip-column-statistics");
      }
      // The first bare argument is the database and the ones after it are its tables, so the order
      // is fixed. Without --databases the dump holds no CREATE DATABASE or USE, which lets
      // restore_command load it into a database of another name.
      args.push_back(options.database);
      for (const auto& table : options.tables) args.push_back(table);
      return command;
    }
    case BackupFamily::mongodb:
      mongo_tool_connection(command, connection);
      args.push_back(fmt::format("--archive={}", output_path));
      if (options.compress) args.emplace_back("--gzip");
      args.push_back("--db=" + options.database);
      // mongodump takes one collection, so only the first table is read; validate_dump_options
      // refuses a longer list.
      if (!options.tables.empty()) args.push_back("--collection=" + options.tables.front());
      return command;
    case BackupFamily::sqlite:
      break;
  }
  return std::unexpected(AppError::internal("SQLite backups run inside the engine."));
}

namespace {

// The archive pg_restore reads, its format named, so that it never takes a
// path for a folder it would read by its own rules; a directory backup
// comes on standard input as an archive made of it.
void push_archive_input(ToolCommand& command, BackupFormat format, std::string_view input_path) {
  // No path is added to the arguments in this case, which makes pg_restore read standard input.
  if (format == BackupFormat::directory) {
    command.args.emplace_back("--format=custom");
    command.stdin_file = std::string(input_path);
    command.directory_archive = true;
    return;
  }
  // Every format but tar and directory is named custom here, so a plain script must not reach this
  // point; restore_command returns before it for plain.
  command.args.emplace_back(format == BackupFormat::tar ? "--format=tar" : "--format=custom");
  command.args.emplace_back(input_path);
}

}  // namespace

// For PostgreSQL the format decides the tool: a plain script gets psql's flags, the archive
// formats get pg_restore's. The program that is run must match, since neither accepts the other's
// flags. tool must describe that same program, as its version decides the guards below.
Result<ToolCommand> restore_command(BackupFamily family, const ToolConnection& connection,
                                    const ToolFacts& tool, const LoadOptions& options,
                                    BackupFormat format, bool gzip, std::string_view input_path) {
  ToolCommand command;
  command.family = family;
  auto& args = command.args;
  const ClientVersion version{tool.major, tool.minor, tool.patch, tool.mariadb};
  switch (family) {
    case BackupFamily::postgres:
      pg_tool_connection(command, connection, tool.major, options.database);
      if (format == BackupFormat::plain) {
        // A user's psqlrc could change settings or run statements before the script does.
        args.emplace_back("--no-psqlrc");
        args.emplace_back("--quiet");
        args.emplace_back("--no-password");
        // By default psql carries on after a failed statement and still exits with success, so a
        // half-loaded script would look restored.
        args.emplace_back("--set=ON_ERROR_STOP=1");
        if (options.single_transaction) args.emplace_back("--single-transaction");
        if (command_guard_needed(BackupTool::psql, version)) {
          return std::unexpected(unrestricted_psql_error(tool.word));
        }
        const std::string key =
            options.restrict_key.empty() ? random_restrict_key() : options.restrict_key;
        // psql runs --command and --file in the order given, within one session, so the
        // restriction is already in force at the script's first line. Once --command is present
        // psql no longer reads standard input by itself, hence the explicit --file=- after it.
        args.push_back("--command=\\restrict " + key);
        args.emplace_back("--file=-");
        command.stdin_file = std::string(input_path);
        command.psql_script = true;
        return command;
      }
      args.emplace_back("--verbose");
      args.emplace_back("--no-password");
      if (options.clean) {
        args.emplace_back("--clean");
        args.emplace_back("--if-exists");
      }
      if (options.no_owner) args.emplace_back("--no-owner");
      // In pg_restore --single-transaction implies --exit-on-error, so one of the two is enough,
      // and either way the first error ends the run.
      args.emplace_back(options.single_transaction ? "--single-transaction" : "--exit-on-error");
      push_content_flag(command, options.content);
      push_archive_input(command, format, input_path);
      return command;
    case BackupFamily::mysql:
      if (auto r = mysql_tool_connection(command, connection, tool); !r) {
        return std::unexpected(std::move(r.error()));
      }
      // A dump in a set whose characters may end in a backslash byte is read
      // in it, as the server reads it: in utf8mb4 the client would take
      // such a byte for an escape and join statements the server parts.
      if (const std::string charset = mysql_dump_charset(std::string(input_path)); !charset.empty()) {
        args.push_back("--default-character-set=" + charset);
      } else {
        args.emplace_back("--default-character-set=utf8mb4");
      }
      // Binary mode also keeps a CR before LF inside a literal.
      args.emplace_back("--binary-mode");
      // LOAD DATA LOCAL INFILE in a script would send any file of this
      // computer to the server.
      args.emplace_back("--local-infile=0");
      // A client too old for the option would refuse to start on an unknown flag, so it is added
      // only where command_guard_needed says no other guard is required.
      if (!command_guard_needed(BackupTool::mysql, version)) {
        args.emplace_back(tool.mariadb ? "--sandbox" : "--skip-system-command");
      }
      args.push_back("--database=" + options.database);
      command.stdin_file = std::string(input_path);
      return command;
    case BackupFamily::mongodb:
      mongo_tool_connection(command, connection);
      // Without a value --archive reads from standard input, which stdin_file supplies.
      args.emplace_back("--archive");
      if (gzip) args.emplace_back("--gzip");
      if (options.clean) args.emplace_back("--drop");
      // The two patterns keep the collection's name and replace the database's: with
      // options.database "shop_copy", shop.orders is loaded as shop_copy.orders.
      args.emplace_back("--nsFrom=$db$.$coll$");
      args.push_back("--nsTo=" + options.database + ".$coll$");
      command.stdin_file = std::string(input_path);
      return command;
    case BackupFamily::sqlite:
      break;
  }
  return std::unexpected(AppError::internal("SQLite restores run inside the engine."));
}

// feed goes through the edits once and never back, so they must be in order of offset; callers may
// pass them in any order.
ScriptEditStream::ScriptEditStream(std::vector<ScriptEdit> edits, std::string file)
    : edits_(std::move(edits)), file_(std::move(file)) {
  std::sort(edits_.begin(), edits_.end(), [](const ScriptEdit& a, const ScriptEdit& b) { return a.offset < b.offset; });
}

AppError ScriptEditStream::changed() const {
  return AppError::storage(
      fmt::format("{} changed after it was checked; nothing more of it was restored.", file_));
}

// Copies up to the next edit, writes its text, then skips the removed bytes while comparing them.
// The state lives in the members, so a chunk may end anywhere. Take an edit at offset 5 replacing
// "abc" with "X": the chunk "helloab" gives "helloX" with matched_ at 2, then "c!" completes the
// match and gives "!".
Result<void> ScriptEditStream::feed(std::string_view chunk, std::string& out) {
  while (!chunk.empty()) {
    if (next_ == edits_.size()) {
      out.append(chunk);
      at_ += chunk.size();
      return {};
    }
    const ScriptEdit& edit = edits_[next_];
    if (at_ < edit.offset) {
      // The minimum is taken in 64 bits and narrowed afterwards: the distance to an edit may
      // exceed size_t on a 32-bit build, but the result never exceeds the chunk.
      const std::size_t plain = static_cast<std::size_t>(std::min<std::uint64_t>(edit.offset - at_, chunk.size()));
      out.append(chunk.substr(0, plain));
      at_ += plain;
      chunk.remove_prefix(plain);
      continue;
    }
    // matched_ is 0 only before the first removed byte, so the text is written once even if the
    // removed bytes span several chunks. It is already in `out` when a mismatch is found, so after
    // an error `out` may hold part of an edit.
    if (matched_ == 0) out += edit.text;
    // The removed bytes, checked as they come.
    const std::size_t take = std::min(edit.removed.size() - matched_, chunk.size());
    if (chunk.substr(0, take) != std::string_view(edit.removed).substr(matched_, take)) {
      return std::unexpected(changed());
    }
    matched_ += take;
    at_ += take;
    chunk.remove_prefix(take);
    // A pure insertion has nothing to match: take is 0 and this holds at once, so next_ moves on
    // without using up input and the loop cannot stall.
    if (matched_ == edit.removed.size()) {
      matched_ = 0;
      ++next_;
    }
  }
  return {};
}

Result<void> ScriptEditStream::finish(std::string& out) {
  // feed makes an edit only while it still has a byte in hand, so insertions at the very end of
  // the file are left for this loop.
  while (next_ < edits_.size() && edits_[next_].offset == at_ && edits_[next_].removed.empty()) {
    out += edits_[next_++].text;
  }
  // What remains either starts past the end or still expects bytes to remove, including a removal
  // the end of the file cut short.
  if (next_ < edits_.size()) return std::unexpected(changed());
  return {};
}

// With --file and no --dbname pg_restore only writes SQL, so no connection builder is called and
// the command carries no password.
ToolCommand archive_read_command(BackupFormat format, std::string_view input_path) {
  ToolCommand command;
  command.family = BackupFamily::postgres;
  command.args.emplace_back("--exit-on-error");
  command.args.emplace_back("--file=/dev/null");
  push_archive_input(command, format, input_path);
  return command;
}

// The script's path goes only into the arguments; unlike in dump_command, output_path stays unset.
ToolCommand archive_schema_command(BackupFormat format, std::string_view input_path,
                                   std::string_view output_path) {
  ToolCommand command;
  command.family = BackupFamily::postgres;
  command.args.emplace_back("--exit-on-error");
  command.args.emplace_back("--schema-only");
  command.args.emplace_back(fmt::format("--file={}", output_path));
  push_archive_input(command, format, input_path);
  return command;
}

}  // namespace cv::backup

namespace cv::backup {

// The first failed check decides the message. dump_command does not repeat these checks, so they
// must come before it.
Result<void> validate_dump_options(const DumpOptions& options, BackupFamily family) {
  // For sqlite an empty name is accepted, but a name that is given is checked like any other.
  if (family != BackupFamily::sqlite || !options.database.empty()) {
    if (auto r = check_dump_object_name(options.database, "The database"); !r) return r;
  }
  if (!family_accepts(family, options.format)) {
    return std::unexpected(
        AppError::invalid_input("This format is not available for this database."));
  }
  // The limit is on both lists together: 600 schemas and 401 tables are refused.
  if (options.schemas.size() + options.tables.size() > 1000) {
    return std::unexpected(AppError::invalid_input("Choose at most 1000 schemas and tables."));
  }
  for (const auto& schema : options.schemas) {
    if (auto r = check_dump_object_name(schema, "The schema"); !r) return r;
  }
  for (const auto& table : options.tables) {
    if (auto r = check_dump_object_name(table, "The table"); !r) return r;
  }
  if (family == BackupFamily::mongodb) {
    if (options.tables.size() > 1) {
      return std::unexpected(
          AppError::invalid_input("mongodump backs up one collection or the whole database."));
    }
    if (options.content != BackupContent::all) {
      return std::unexpected(AppError::invalid_input(
          "MongoDB backups always hold indexes and documents together."));
    }
  }
  return {};
}

}  // namespace cv::backup
