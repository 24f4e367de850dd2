#pragma once
// The cloud service as the tests see it, on top of FakeHttpServer: the upload endpoint, the GraphQL
// job queries, the DICOMweb series list, DICOM JSON metadata and Part-10 instance download, and
// result files. Every route checks the bearer token (401 otherwise) and what the client must send:
// the multipart part order and content types of an upload, the exact GraphQL query texts and
// their variables. A request that breaks those rules gets a 400 whose body says why, so a test
// sees the client's mistake in the error text.
//
// Tests change answers through server(): a script() on a route runs before the model below.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_http_server.hpp"

namespace dravlin::test_support {

struct FakeJob {
    std::string job_id;
    std::string status = "processing";
    std::optional<std::string> current_step;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> series_instance_uid;
    std::optional<std::string> study_instance_uid;
    // generate_volume, segment_organs, generate_rtstruct; no steps object when unset.
    std::optional<std::array<std::string, 3>> step_statuses;
    std::optional<std::string> failure_code;
    std::optional<std::string> failure_message;
};

struct UploadedChunk {
    std::string series_uid;
    std::vector<std::string> filenames;
    std::vector<uint64_t> sizes;
    std::string upload_id;
    std::string token;
};

class FakeCloud {
public:
    static constexpr const char* kDefaultToken = "cloud-token-1";
    static constexpr const char* kUploadPath = "/upload";
    static constexpr const char* kGraphqlPath = "/api/graphql";
    static constexpr const char* kDicomwebRoot = "/api/dicomweb";

    FakeCloud();
    // Stops the server first: a handler still running must not find the model gone.
    ~FakeCloud();

    FakeHttpServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }

    // Bearer tokens the cloud accepts; starts with kDefaultToken.
    void accept_token(const std::string& token);
    void reject_token(const std::string& token);

    // --- upload: POST /upload -----------------------------------------------------------------
    std::vector<UploadedChunk> uploads() const;
    // Errors reported for a file name, and chunks answered as skipped (non-segmentable).
    void fail_file(const std::string& filename, const std::string& error);
    void set_skip_uploads(bool skipped);
    // Looks at each authorised, well-formed upload before the model takes it. An answer it gives is
    // sent instead and the chunk is not taken; an answer marked from_route lets the model take the
    // chunk and answer it with that answer's delay or hang (taken, then answered late).
    using UploadGate = std::function<std::optional<FakeResponse>(const UploadedChunk&)>;
    void set_upload_gate(UploadGate gate);

    // --- GraphQL: POST /api/graphql -------------------------------------------------------------
    void add_job(FakeJob job);
    // Replaces the job of the same job_id (added when there is none): a job moving on.
    void set_job(FakeJob job);
    // An older backend: the full job query is refused with an error naming failure_code.
    void set_legacy_backend(bool legacy);
    // The query texts received, in order.
    std::vector<std::string> graphql_queries() const;

    // --- DICOMweb under /api/dicomweb -----------------------------------------------------------
    void add_series(const std::string& study_uid, const std::string& series_uid, std::optional<std::string> modality);
    // An instance of a series added before; its bytes are served as application/dicom.
    void add_instance(const std::string& study_uid, const std::string& series_uid, const std::string& sop_uid,
                      const std::string& sop_class_uid, std::string bytes);

    // --- results: GET <path> --------------------------------------------------------------------
    void add_result(const std::string& path, std::string bytes);

    // The three query texts as the cloud knows them.
    static std::string full_job_query();
    static std::string legacy_job_query();
    static std::string jobs_query();
    // A small valid Part-10 byte string (preamble, "DICM", one meta element).
    static std::string part10_bytes(const std::string& marker);

private:
    struct Series {
        std::string series_uid;
        std::optional<std::string> modality;
        struct Instance {
            std::string sop_uid;
            std::string sop_class_uid;
            std::string bytes;
        };
        std::vector<Instance> instances;
    };

    // The token of an authorised request, or the 401 answer.
    std::optional<FakeResponse> check_token(const RecordedRequest& req, std::string* token = nullptr) const;
    FakeResponse on_upload(const RecordedRequest& req);
    FakeResponse on_graphql(const RecordedRequest& req);
    FakeResponse on_dicomweb(const RecordedRequest& req);

    FakeHttpServer server_;
    mutable std::mutex mu_;
    std::set<std::string> tokens_{kDefaultToken};
    std::vector<UploadedChunk> uploads_;
    std::map<std::string, std::string> file_errors_;
    bool skip_uploads_ = false;
    UploadGate upload_gate_;
    std::vector<FakeJob> jobs_;
    bool legacy_ = false;
    std::vector<std::string> queries_;
    std::map<std::string, std::vector<Series>> studies_;
    std::map<std::string, std::string> results_;
};

}  // namespace dravlin::test_support
