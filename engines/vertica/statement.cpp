/*
 * Carries one statement at a time over a connection, from sending its text to the ReadyForQuery
 * that frees the connection for the next. start_statement reads away an unfinished result, sends
 * the statement and lets read_first_response find out whether rows follow. If they do, the
 * connection is marked in_result with its column count, and next_row or drain_to_ready must read
 * the rest. Both rely on that mark to tell whether a row belongs where it came. Requests for COPY
 * data are refused on the way, and a cancel travels over a separate connection.
 */
#include "engines/vertica/statement.hpp"

#include <fmt/format.h>

#include "core/url/percent.hpp"
#include "engines/vertica/values.hpp"

namespace cv::vertica {

namespace {

constexpr std::string_view kCopyRefusal = "Corvalith does not send COPY data.";

// This text serves twice: as the reason sent to the server when a file request is refused, and as
// the message of the error the caller gets.
constexpr std::string_view kLocalFileRefusal = "COPY … FROM LOCAL is not supported; load files with Import instead.";

// The server's file messages of COPY FROM LOCAL: VerifyFiles, LoadFile and
// WriteFile (rejected rows to store on the client).
bool is_local_file_request(char type) { return type == 'F' || type == 'H' || type == 'O'; }

AppError local_file_refusal() { return AppError::unsupported(kLocalFileRefusal); }

// Refusing the file request ends the COPY with the server's error and keeps
// the connection usable; a WriteFile asks for no answer.
Result<void> refuse_local_file(VerticaConnection& connection, char type) {
  if (type == 'O') return {};
  return connection.write_and_flush(copy_fail_message(kLocalFileRefusal));
}

// A message type outside the protocol, or one that does not belong where
// it came: the connection cannot be trusted. Reading on would take the
// rest of this exchange for the next statement's answer.
AppError foreign_message(VerticaConnection& connection) {
  connection.mark_lost();
  return AppError::unsupported("The server sent a message Corvalith does not understand.")
      .with_code(kConnectionLostCode)
      .with_action("Reconnect to run statements again.");
}

// After a refused file request the statement's outcome is the refusal, not
// the server's echo of it.
AppError refused_statement(VerticaConnection& connection, char type) {
  // If the refusal cannot be written, the exchange was not brought to its end, so the write error
  // is returned in place of the refusal.
  if (Result<void> written = refuse_local_file(connection, type); !written) return std::move(written.error());
  (void)drain_to_ready(connection);
  return local_file_refusal();
}

// Reads until it is known whether rows follow. With rows it returns the columns and leaves the
// connection in the result; without rows it returns none, with the exchange already read to
// ReadyForQuery. The described columns come from the preparation step and are absent for a simple
// query.
Result<std::optional<std::vector<Column>>> read_first_response(VerticaConnection& connection,
                                                               const std::optional<std::vector<Column>>& described) {
  while (true) {
    Result<BackendMessage> message = connection.read_message();
    if (!message) return std::unexpected(std::move(message.error()));
    if (auto* rd = std::get_if<msg::RowDescription>(&*message)) {
      // next_row checks the width of rows against this count. It is taken before the next line
      // moves the columns away.
      connection.set_in_result(true, rd->columns.size());
      return std::optional<std::vector<Column>>(std::move(rd->columns));
    }
    // In the extended flow the columns arrived while preparing and are not sent again, so
    // BindComplete is the sign that rows may start. A statement described without columns reads on
    // to its completion instead.
    if (std::holds_alternative<msg::BindComplete>(*message)) {
      if (!described) continue;
      connection.set_in_result(true, described->size());
      return described;
    }
    // Completion before any columns means there are no rows to hand out. The rest of the exchange
    // is read here, so an error that comes later in the same exchange still fails the statement.
    if (std::holds_alternative<msg::CommandComplete>(*message) || std::holds_alternative<msg::EmptyQuery>(*message)) {
      CV_TRY(drain_to_ready(connection));
      return std::optional<std::vector<Column>>();
    }
    if (auto* error = std::get_if<msg::Error>(&*message)) {
      // The error is built before draining, and the drain's own outcome is dropped, so the caller
      // sees the error that ended the statement.
      AppError kept = server_error(error->fields);
      (void)drain_to_ready(connection);
      return std::unexpected(std::move(kept));
    }
    if (std::holds_alternative<msg::CopyIn>(*message)) {
      // The loop goes on after the refusal because the server answers it with an error, and the
      // branch above turns that error into the result.
      CV_TRY(connection.write_and_flush(copy_fail_message(kCopyRefusal)));
      continue;
    }
    if (auto* other = std::get_if<msg::Other>(&*message)) {
      if (is_local_file_request(other->type)) return std::unexpected(refused_statement(connection, other->type));
      return std::unexpected(foreign_message(connection));
    }
    // What answers the Parse and Describe already read carries nothing of
    // the result; an end of exchange, rows or a key before any result do
    // not belong here.
    if (!std::holds_alternative<msg::ParseComplete>(*message) && !std::holds_alternative<msg::NoData>(*message) &&
        !std::holds_alternative<msg::ParameterDescription>(*message) &&
        !std::holds_alternative<msg::CommandDescription>(*message) &&
        !std::holds_alternative<msg::CloseComplete>(*message)) {
      return std::unexpected(foreign_message(connection));
    }
  }
}

}  // namespace

Result<void> drain_to_ready(VerticaConnection& connection) {
  // An error does not end the exchange, since ReadyForQuery still follows it. The first one is
  // held and returned at that point, and later ones are dropped. A failed read or a message that
  // does not belong returns at once, without reaching ReadyForQuery.
  std::optional<AppError> held;
  // Rows belong only to an open result: the one being read away, or one a
  // later description opens; none follows its completion.
  bool rows_belong = connection.in_result();
  while (true) {
    Result<BackendMessage> message = connection.read_message();
    if (!message) return std::unexpected(std::move(message.error()));
    if (std::holds_alternative<msg::ReadyForQuery>(*message)) {
      connection.set_in_result(false);
      if (held) return std::unexpected(std::move(*held));
      return {};
    }
    if (std::holds_alternative<msg::RowDescription>(*message)) {
      rows_belong = true;
    } else if (std::holds_alternative<msg::DataRow>(*message)) {
      if (!rows_belong) return std::unexpected(connection.refuse_reply("The server sent a row after its result was complete."));
    } else if (std::holds_alternative<msg::CommandComplete>(*message) ||
               std::holds_alternative<msg::EmptyQuery>(*message)) {
      rows_belong = false;
    } else if (std::holds_alternative<msg::Authentication>(*message) ||
               std::holds_alternative<msg::KeyData>(*message)) {
      return std::unexpected(
          connection.refuse_reply(fmt::format("The server sent {} after the start-up.", debug_text(*message))));
    } else if (auto* error = std::get_if<msg::Error>(&*message)) {
      rows_belong = false;
      if (!held) held = server_error(error->fields);
    } else if (std::holds_alternative<msg::CopyIn>(*message)) {
      CV_TRY(connection.write_and_flush(copy_fail_message(kCopyRefusal)));
    } else if (auto* other = std::get_if<msg::Other>(&*message)) {
      if (!is_local_file_request(other->type)) return std::unexpected(foreign_message(connection));
      CV_TRY(refuse_local_file(connection, other->type));
      // The refusal is held before the server's own error for it can arrive, so that echo does not
      // replace the message meant for the user.
      if (!held) held = local_file_refusal();
    }
  }
}

Result<std::optional<std::vector<Column>>> start_statement(VerticaConnection& connection, std::string_view sql,
                                                           const StatementValues& values) {
  // Rows left from an unread result would otherwise be taken for this statement's answer. If the
  // old result ends in an error, this call returns it and the new statement is not sent.
  if (connection.in_result()) CV_TRY(drain_to_ready(connection));
  CV_TRY(connection.expect_idle());
  // Without values one Query message is enough, and the server describes the columns in its
  // answer.
  if (values.empty()) {
    CV_TRY(connection.write_and_flush(query_message(sql)));
    return read_first_response(connection, std::nullopt);
  }
  // The parameter types must be known before Bind can be built. Flush makes the server send its
  // replies to Parse and Describe now, without ending the exchange as Sync would.
  CV_TRY(connection.write_and_flush(parse_message(sql) + describe_message() + flush_message()));
  std::optional<std::vector<Column>> described;
  std::vector<std::uint32_t> types;
  std::optional<AppError> failure;
  while (!failure) {
    Result<BackendMessage> message = connection.read_message();
    if (!message) return std::unexpected(std::move(message.error()));
    if (auto* rd = std::get_if<msg::RowDescription>(&*message)) {
      described = std::move(rd->columns);
    } else if (auto* pd = std::get_if<msg::ParameterDescription>(&*message)) {
      types.clear();
      for (const Param& p : pd->params) types.push_back(p.type_oid);
    } else if (std::holds_alternative<msg::CommandDescription>(*message)) {
      // No ReadyForQuery follows a Flush, so CommandDescription is what tells the loop that the
      // description is complete. Reading further would wait for a message that does not come.
      break;
    } else if (auto* error = std::get_if<msg::Error>(&*message)) {
      failure = server_error(error->fields);
    } else if (!std::holds_alternative<msg::ParseComplete>(*message) &&
               !std::holds_alternative<msg::NoData>(*message)) {
      failure = unexpected_reply_error(fmt::format("{} while preparing", debug_text(*message)));
    }
  }
  if (failure) {
    // After an error in the extended flow the server ignores messages until it gets a Sync.
    // Without this one no ReadyForQuery would follow and the drain would wait in vain.
    CV_TRY(connection.write_and_flush(sync_message()));
    (void)drain_to_ready(connection);
    return std::unexpected(std::move(*failure));
  }
  // The count is compared before anything is bound. For "a = ? AND b = ?" with one value, two
  // types meet one value, so the exchange is closed with Sync and the user is told about the
  // mismatch. A failed drain is reported ahead of that.
  if (types.size() != values.size()) {
    CV_TRY(connection.write_and_flush(sync_message()));
    CV_TRY(drain_to_ready(connection));
    return std::unexpected(AppError::invalid_input(parameter_count_error(types.size(), values.size()))
                               .with_action("Fill in a value for every ? placeholder."));
  }
  const std::vector<std::optional<Bytes>> bound = parameter_values(values, types);
  // Sync goes out together with Bind and Execute, so ReadyForQuery follows the rows without a
  // further request, and also follows an error in either step.
  CV_TRY(connection.write_and_flush(bind_message(bound, types) + execute_message() + sync_message()));
  return read_first_response(connection, described);
}

Result<std::optional<RowValues>> next_row(VerticaConnection& connection) {
  // The end of a result clears the mark, so calling again after the last row gives none again
  // instead of waiting for a message.
  if (!connection.in_result()) return std::optional<RowValues>();
  while (true) {
    Result<BackendMessage> message = connection.read_message();
    if (!message) return std::unexpected(std::move(message.error()));
    if (auto* row = std::get_if<msg::DataRow>(&*message)) {
      // A value more or less than the columns would shift every cell after it.
      if (row->values.size() != connection.result_columns()) {
        return std::unexpected(connection.refuse_reply(fmt::format("The server sent a row of {} values for {} columns.",
                                                                   row->values.size(), connection.result_columns())));
      }
      return std::optional<RowValues>(std::move(row->values));
    }
    if (std::holds_alternative<msg::CommandComplete>(*message)) {
      // The mark is cleared before draining because drain_to_ready takes its first view of whether
      // rows belong from it. In the other order a stray row after the completion would be
      // accepted.
      connection.set_in_result(false);
      CV_TRY(drain_to_ready(connection));
      return std::optional<RowValues>();
    }
    if (std::holds_alternative<msg::ReadyForQuery>(*message)) {
      // Without its completion the rows so far may be a part of the result.
      return std::unexpected(connection.refuse_reply("The server ended the exchange in the middle of a result."));
    }
    if (auto* error = std::get_if<msg::Error>(&*message)) {
      AppError kept = server_error(error->fields);
      // An error ends the result as a completion does, so rows after it are refused too. Rows
      // handed out earlier stay with the caller, who must decide what a partial result is worth.
      connection.set_in_result(false);
      (void)drain_to_ready(connection);
      return std::unexpected(std::move(kept));
    }
    if (auto* other = std::get_if<msg::Other>(&*message)) {
      if (!is_local_file_request(other->type)) return std::unexpected(foreign_message(connection));
      return std::unexpected(refused_statement(connection, other->type));
    }
    return std::unexpected(foreign_message(connection));
  }
}

Result<void> run_discarding(VerticaConnection& connection, std::string_view sql, const StatementValues& values) {
  Result<std::optional<std::vector<Column>>> columns = start_statement(connection, sql, values);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Columns mean the rows are still unread. Without columns start_statement has already reached
  // ReadyForQuery, and another drain would wait for a message that does not come.
  if (*columns) return drain_to_ready(connection);
  return {};
}

Result<std::vector<TextRowValues>> query_all(VerticaConnection& connection, std::string_view sql,
                                             const std::vector<std::string>& texts) {
  // The parameters are plain strings, so a null cannot be bound through this call. An empty list
  // leads to the simple query.
  StatementValues values(texts.begin(), texts.end());
  Result<std::optional<std::vector<Column>>> columns = start_statement(connection, sql, values);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::vector<TextRowValues> rows;
  if (!*columns) return rows;
  while (true) {
    Result<std::optional<RowValues>> row = next_row(connection);
    // A failure in the middle drops the rows collected so far, so a caller gets the whole result
    // or an error.
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    TextRowValues texts_of_row;
    texts_of_row.reserve((*row)->size());
    for (const std::optional<Bytes>& value : **row) {
      // A null cell stays distinct from an empty text. Bytes that are not valid UTF-8 are
      // replaced, so a text need not match the stored bytes exactly.
      if (value) texts_of_row.emplace_back(url::utf8_with_replacement(*value));
      else texts_of_row.emplace_back();
    }
    rows.push_back(std::move(texts_of_row));
  }
}

void terminate_connection(VerticaConnection& connection) {
  // shut_down() below is skipped as well for a lost connection, and a goodbye that cannot be
  // written does not stop the shutdown.
  if (connection.lost()) return;
  (void)connection.write_and_flush(kTerminate);
  connection.shut_down();
}

Result<void> send_cancel_request(const ConnectParams& params, msg::KeyData key) {
  Result<Transport> transport = connect_transport(params, connect_deadline(params));
  if (!transport) return std::unexpected(std::move(transport.error()));
  // Connecting may have used up most of the first deadline, so writing and waiting get a fresh
  // one.
  const auto deadline = connect_deadline(params);
  Result<void> written = transport->stream.write_all(cancel_request(key.pid, key.key), deadline);
  if (!written) return std::unexpected(connection_error({IoFailure::Kind::other, written.error().message}));
  // The server closes this connection once it has acted on the request; a
  // request still in flight could otherwise stop the next statement.
  char scratch[256];
  while (true) {
    // An end of stream, a read error and the deadline all finish the wait quietly. Success
    // therefore means that the request was written, not that the statement was stopped.
    Result<std::size_t> got = transport->stream.read_some(scratch, deadline);
    if (!got || *got == 0) break;
  }
  transport->stream.interrupt();
  return {};
}

}  // namespace cv::vertica
