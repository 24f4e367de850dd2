#pragma once
// The series pipeline as the service start-up wires it: the queue items, the series tracker, the
// file validator, the upload orchestrator and the status poller.

#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/pipeline/orchestrator.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/pipeline/staging_rescan.hpp"
#include "dravlin/pipeline/status_poller.hpp"
