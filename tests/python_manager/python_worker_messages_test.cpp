// Requests written to the Python worker and replies read from it.
#include <gtest/gtest.h>

#include "python_manager/python_manager.hpp"
#include "python_manager/python_worker_messages.hpp"

using namespace veltrane;
using namespace veltrane::python_manager;

namespace {

// Checks the text exchanged with the worker in both directions. Typed requests and front-end JSON
// are turned into lines by request_line and compared character for character. Replies are read in
// two layers: the envelope with its id and Ok or Err, then the payload, whose type member selects
// the record. The later tests cover the column argument, the Python call built around a request,
// and the masking of keys and variables in logged text. One fixed id serves throughout, so the
// expected lines can be spelled out.
const Uuid kId = *Uuid::parse("0b9c2a8e-4f1d-4c3e-9a6b-7d5e3f2a1c00");
// Has to spell the same id as kId in lower case with dashes, the form in which request_line writes
// it.
constexpr const char* kIdText = "0b9c2a8e-4f1d-4c3e-9a6b-7d5e3f2a1c00";

// Takes a typed request through both steps: to_json_value adds the type member, and request_line
// places the result under data beside the id.
std::string line_of(const PythonWorkerRequestData& r) { return request_line(kId, to_json_value(r)); }

}  // namespace

TEST(PythonWorkerRequests, WrittenCompactWithSortedKeys) {
  // An unset client_id or db_path is written as null, but unset threads is left out altogether;
  // the next case sets it to 2 and the member appears.
  EXPECT_EQ(line_of({request::Connect{"c", std::nullopt, true, std::nullopt}}),
            std::string(R"({"data":{"client_id":null,"conn_id":"c","db_path":null,"in_memory":true,"type":"Connect"},"id":")") +
                kIdText + "\"}");
  EXPECT_EQ(line_of({request::Connect{"c", std::nullopt, true, std::nullopt, 2}}),
            std::string(R"({"data":{"client_id":null,"conn_id":"c","db_path":null,"in_memory":true,"threads":2,)"
                        R"("type":"Connect"},"id":")") +
                kIdText + "\"}");
  // The line break inside the query comes out as the two characters \n, so the request stays on
  // one line, while é is written as it is. The nullopt bind becomes null.
  EXPECT_EQ(line_of({request::QueryReturn{"c", "k", "SELECT 'é'\n, ?", {std::string("a"), std::nullopt}, false, 8}}),
            std::string(R"({"data":{"bind_values":["a",null],"client_id":"k","conn_id":"c","include_globals":false,)"
                        R"("max_text_bytes":8,"query":"SELECT 'é'\n, ?","type":"QueryReturn"},"id":")") +
                kIdText + "\"}");
  // held_text_bytes and drop_rows appear only because they are set here; the case above has
  // neither. An unset max_text_bytes is still written, as null.
  EXPECT_EQ(line_of({request::QueryReturn{"c", std::nullopt, "SELECT 1", {}, false, std::nullopt, 9, true}}),
            std::string(R"({"data":{"bind_values":[],"client_id":null,"conn_id":"c","drop_rows":true,)"
                        R"("held_text_bytes":9,"include_globals":false,"max_text_bytes":null,"query":"SELECT 1",)"
                        R"("type":"QueryReturn"},"id":")") +
                kIdText + "\"}");
  // The inner id names the request to stop and the outer one belongs to the cancel request itself;
  // both are kId here.
  EXPECT_EQ(line_of({request::CancelTask{kId}}),
            std::string(R"({"data":{"request_to_cancel_id":")") + kIdText + R"(","type":"CancelTask"},"id":")" +
                kIdText + "\"}");
  // The SQL quotes are part of the mapped name, so JSON escapes them instead of dropping them.
  EXPECT_EQ(line_of({request::GetQueryCacheTypeCasts{{{"\"0\"", "DATE"}}}}),
            std::string(R"({"data":{"columns":[{"mapped_name":"\"0\"","type":"DATE"}],"type":"GetQueryCacheTypeCasts"},"id":")") +
                kIdText + "\"}");
  EXPECT_EQ(line_of({request::Terminate{}}), std::string(R"({"data":{"type":"Terminate"},"id":")") + kIdText + "\"}");
  // A front-end request keeps its values; only the member order changes.
  auto front = nlohmann::json::parse(R"({"z":{"b":1,"a":[{"d":null,"c":"x"}]},"type":"FormatCode","code":"x"})");
  // Sorting reaches nested objects: inside z, a moves before b and c before d. The type member
  // gets no special place and lands between code and z.
  EXPECT_EQ(request_line(kId, front),
            std::string(R"({"data":{"code":"x","type":"FormatCode","z":{"a":[{"c":"x","d":null}],"b":1}},"id":")") +
                kIdText + "\"}");
}

TEST(PythonWorkerReplies, ReplyKindsReadByTheStrictRules) {
  struct Case {
    const char* json;
    const char* kind;  // nullptr: the reading fails
    const char* error_part;
  };
  // Type names match exactly, so lower-case queryreturn fails, while the unknown member extra is
  // ignored. QueryToFile may have null or absent data, but data that is present needs its
  // column_types. Ports are whole numbers of 32 unsigned bits: 4294967295 passes, 4294967296 and
  // -1 are invalid values, and 5555.0 is an invalid type although it has no fraction.
  const Case cases[] = {
      {R"({"data":{"rows":[[1,"a",null]],"columns":["x"],"column_types":["INTEGER"]},"extra":{"k":[1]},"type":"QueryReturn"})",
       "QueryReturn", nullptr},
      {R"({"type":"WorkerStarted","version":"3"})", "WorkerStarted", nullptr},
      {R"({"type":"QueryToFile","data":null})", "QueryToFile", nullptr},
      {R"({"type":"QueryToFile"})", "QueryToFile", nullptr},
      {R"({"type":"QueryToFile","data":{"columns":["a"]}})", nullptr, "missing field `column_types`"},
      {R"({"type":"queryreturn"})", nullptr,
       "unknown variant `queryreturn`, expected one of `WorkerStarted`, `ConnectSuccess`, `QueryReturn`, "
       "`QueryToFile`, `DisconnectSuccess`, `TerminateSuccess`, `CancelTaskResponse`, `GetQueryCacheTypeCasts`, "
       "`StartKernel`"},
      {R"({"type":3})", nullptr, "invalid type"},
      {R"({"data":{}})", nullptr, "missing field `type`"},
      {R"({"type":"StartKernel","config":{"shell_port":4294967295,"iopub_port":0,"stdin_port":1,"hb_port":2,"control_port":3,"ip":"127.0.0.1","key":"k","transport":"tcp"}})",
       "StartKernel", nullptr},
      {R"({"type":"StartKernel","config":{"shell_port":4294967296,"iopub_port":0,"stdin_port":1,"hb_port":2,"control_port":3,"ip":"i","key":"k","transport":"tcp"}})",
       nullptr, "invalid value"},
      {R"({"type":"StartKernel","config":{"shell_port":-1,"iopub_port":0,"stdin_port":1,"hb_port":2,"control_port":3,"ip":"i","key":"k","transport":"tcp"}})",
       nullptr, "invalid value"},
      {R"({"type":"StartKernel","config":{"shell_port":5555.0,"iopub_port":0,"stdin_port":1,"hb_port":2,"control_port":3,"ip":"i","key":"k","transport":"tcp"}})",
       nullptr, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = response_data_from_value(nlohmann::json::parse(c.json));
    if (c.kind) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(kind_name(*parsed), c.kind);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().display().find(c.error_part), std::string::npos) << parsed.error().display();
    }
  }
  // The table compares only the kind; this shows that null data becomes an empty optional and not
  // a record with empty lists.
  auto qtf = response_data_from_value(nlohmann::json::parse(R"({"type":"QueryToFile","data":null})"));
  EXPECT_FALSE(std::get<response::QueryToFile>(qtf->value).data.has_value());
}

// The inputs mix good records with broken ones, such as a row that is no list, rows given as an
// object and a missing column_types, because a failure must also read the same in both forms.
TEST(PythonWorkerReplies, UsedUpValueReadsAsTheCopiedOne) {
  // The used-up form moves a QueryReturn's cells: it must give the same
  // record, or the same failure, as the strict reading of a copy.
  const char* cases[] = {
      R"({"type":"QueryReturn","data":{"rows":[[1,-2,18446744073709551615,0.5,"é",null,true,{"b":[1],"a":{}},[2]],[],["x"]],"columns":["a"],"column_types":["INTEGER"]}})",
      R"({"type":"QueryReturn","data":{"rows":[],"columns":[],"column_types":[]}})",
      R"({"type":"QueryReturn","data":{"rows":[[1],2],"columns":["a"],"column_types":["INTEGER"]}})",
      R"({"type":"QueryReturn","data":{"rows":{"a":[1]},"columns":["a"],"column_types":["INTEGER"]}})",
      R"({"type":"QueryReturn","data":{"rows":[[1]],"columns":["a"]}})",
      R"({"type":"QueryReturn","data":{"columns":["a"],"column_types":["INTEGER"]}})",
      R"({"type":"QueryReturn","data":[[[1]],["a"],["INTEGER"]]})",
      R"({"type":"QueryToFile","data":{"rows":[[1]],"columns":["a"],"column_types":["x"]}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto value = nlohmann::json::parse(text);
    auto copied = response_data_from_value(value);
    // The temporary copy selects the overload that may use up its argument; the const value above
    // is read without being changed, so both calls start from equal input.
    auto used_up = response_data_from_value(nlohmann::json(value));
    // Success has to agree first, since the lines below read either both errors or both records.
    ASSERT_EQ(bool(copied), bool(used_up));
    if (!copied) {
      EXPECT_EQ(used_up.error().display(), copied.error().display());
      continue;
    }
    EXPECT_EQ(debug(*used_up), debug(*copied));
  }
}

TEST(PythonWorkerReplies, LineShapes) {
  // The same id in every textual form.
  for (const char* id : {"0B9C2A8E-4F1D-4C3E-9A6B-7D5E3F2A1C00", "0b9c2a8e4f1d4c3e9a6b7d5e3f2a1c00",
                         "urn:uuid:0b9c2a8e-4f1d-4c3e-9a6b-7d5e3f2a1c00", "{0b9c2a8e-4f1d-4c3e-9a6b-7d5e3f2a1c00}"}) {
    // Upper case, missing dashes, the urn:uuid: prefix and braces are all accepted, so the parsed
    // ids are compared and not their spelling.
    auto r = json::from_str<PythonWorkerResponseId>(std::string(R"({"id":")") + id + R"(","data":{"Ok":[1,{"x":2}]}})");
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->id, kId);
  }
  struct Case {
    std::string line;
    bool id_and_json_ok;
  };
  const std::string id = std::string("\"") + kIdText + "\"";
  // Accepted are either member order, trailing spaces, a null Ok and the positional form of id
  // then data. Refused are an Err without is_unexpected, Ok and Err together, lower-case ok, and
  // text after the closing brace.
  const Case cases[] = {
      {R"({"data":{"Ok":null},"id":)" + id + "}  ", true},
      {"[" + id + R"(,{"Ok":5}])", true},
      {R"({"id":)" + id + R"(,"data":{"Err":{"message":"m","is_unexpected":false}}})", true},
      {R"({"id":)" + id + R"(,"data":{"Err":{"message":"m"}}})", false},
      {R"({"id":)" + id + R"(,"data":{"Ok":1,"Err":{"message":"m","is_unexpected":true}}})", false},
      {R"({"id":)" + id + R"(,"data":{"ok":1}})", false},
      {R"({"id":)" + id + R"(,"data":{"Ok":1}} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(bool(json::from_str<PythonWorkerResponseIdAndJson>(c.line)), c.id_and_json_ok);
  }
  auto err = json::from_str<PythonWorkerResponseIdAndJson>(R"({"id":)" + id + R"(,"data":{"Err":{"message":"m","is_unexpected":true}}})");
  ASSERT_TRUE(err);
  // A stacktrace may be missing from an Err, which then reads as an empty optional.
  EXPECT_FALSE(err->data.err().stacktrace.has_value());
  auto bad = json::from_str<PythonWorkerResponseIdAndJson>(R"({"id":)" + id + R"(,"data":{"ok":1}})");
  EXPECT_NE(bad.error().display().find("unknown variant `ok`, expected `Ok` or `Err`"), std::string::npos);
}

TEST(PythonWorkerMessages, ColumnsArgumentTakesObjectsAndPairs) {
  // A column is read from an object, where the unknown x is ignored, or from a list in the order
  // mapped_name, type. The second entry therefore gives the name "1", with its quotes, and the
  // type DATE.
  auto good = json::from_value<std::vector<QueryCacheTypeCastsColumnInput>>(
      nlohmann::json::parse(R"([{"type":"INT","mapped_name":"\"0\"","x":1},["\"1\"","DATE"]])"));
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[1].mapped_name, "\"1\"");
  EXPECT_EQ((*good)[1].type, "DATE");
  // A list needs exactly two items, so one and three both fail, as do a bare string and an object
  // without its type.
  for (const char* bad : {R"([["a"]])", R"([["a","b","c"]])", R"(["a"])", R"([{"mapped_name":"a"}])"}) {
    EXPECT_FALSE(json::from_value<std::vector<QueryCacheTypeCastsColumnInput>>(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(PythonWorkerMessages, KernelCodeIsAPythonLiteralOfTheEnvelope) {
  EXPECT_EQ(kernel_code(R"({"a":"q\"b\\c","d":"é ­"})", false),
            "_veltrane_internal.veltrane_lib.process_json_request_jupyter(\"{\\\"a\\\":\\\"q\\\\\\\"b\\\\\\\\c\\\","
            "\\\"d\\\":\\\"é ­\\\"}\")");
  // With true, the call also passes the globals() of the place where the code runs.
  EXPECT_EQ(kernel_code("{}", true),
            "_veltrane_internal.veltrane_lib.process_json_request_jupyter(\"{}\", globals_=globals())");
}

TEST(PythonWorkerMessages, SecretsStayOutOfLogs) {
  const std::string reply =
      R"({"id":"x","data":{"Ok":{"type":"StartKernel","config":{"ip":"127.0.0.1","key":"s3cr3t","shell_port":1}}}})";
  EXPECT_EQ(mask_keys_for_log(reply).find("s3cr3t"), std::string::npos);
  // This text is not valid JSON and has a space after the colon, so the masking cannot depend on
  // parsing the line.
  EXPECT_EQ(mask_keys_for_log(R"({"key": "s3cr3t" broken)").find("s3cr3t"), std::string::npos);
  EXPECT_EQ(mask_keys_for_log("plain line"), "plain line");

  auto env = nlohmann::json::parse(R"({"type":"SetEnvironmentVariables","variables":{"TOKEN":"hunter2"},"notebook_session_id":"s"})");
  // Here the value sits inside the escaped Python literal, so the function gets the request as
  // well as the code text to mask.
  EXPECT_EQ(mask_secrets_for_log(env, kernel_code(request_line(kId, env), false)).find("hunter2"), std::string::npos);

  // The fields are set by position: shell_port comes first, which is why the debug text below must
  // show 1 for it.
  KernelConfig config{1, 2, 3, 4, 5, "127.0.0.1", "s3cr3t", "tcp"};
  EXPECT_EQ(debug(config).find("s3cr3t"), std::string::npos);
  // Only the key is hidden; the ports stay readable in the log.
  EXPECT_NE(debug(config).find("shell_port: 1"), std::string::npos);
}

// The version is part of the expected text, so a new release has to change it here too.
TEST(PythonWorkerMessages, ReleaseName) { EXPECT_EQ(RELEASE(), "veltrane@1.4.13"); }
