#include "dravlin/dicom/dcmtk_init.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/oflog/oflog.h>

#ifndef DRAVLIN_DCMDICT
#define DRAVLIN_DCMDICT "/usr/share/libdcmtk17/dicom.dic"
#endif

namespace dravlin::dicom {
namespace {

std::mutex g_hook_mu;
std::function<void()> g_hook;

util::Result<void, std::string> do_init() {
    // Damaged input must surface as an error, not be silently "repaired" into something else.
    dcmEnableAutomaticInputDataCorrection.set(OFFalse);
    dcmIgnoreParsingErrors.set(OFFalse);
    // A bare data set is always Implicit VR Little Endian; never let DCMTK guess otherwise.
    dcmAutoDetectDatasetXfer.set(OFFalse);

    // Every DCMTK failure reaches our callers as an error value with the library text; its own
    // console output would only interleave with the service log. The hook may route it instead.
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    {
        std::function<void()> hook;
        {
            std::lock_guard lk(g_hook_mu);
            hook = g_hook;
        }
        if (hook) hook();
    }

    // The dictionary is loaded on first use from DCMDICTPATH or the compiled-in default. Without it
    // Implicit VR data sets decode as unknown bytes, so a missing dictionary is a start-up failure.
    if (dcmDataDict.isDictionaryLoaded()) return {};
    // Nothing came from DCMDICTPATH or the compiled-in default: fall back to the packaged file.
    const char* env = std::getenv(DCM_DICT_ENVIRONMENT_VARIABLE);
    std::string tried = env != nullptr && *env != '\0' ? std::string(DCM_DICT_ENVIRONMENT_VARIABLE) + "=" + env
                                                       : std::string(DCM_DICT_DEFAULT_PATH);
    ::setenv(DCM_DICT_ENVIRONMENT_VARIABLE, DRAVLIN_DCMDICT, 1);
    DcmDataDictionary& dict = dcmDataDict.wrlock();
    dict.reloadDictionaries(/*loadBuiltin=*/OFTrue, /*loadExternal=*/OFTrue);
    dcmDataDict.wrunlock();
    if (dcmDataDict.isDictionaryLoaded()) return {};
    return util::fail("DICOM data dictionary could not be loaded (tried " + tried + " and " + DRAVLIN_DCMDICT + ")");
}

}  // namespace

void set_dcmtk_log_hook(std::function<void()> hook) {
    std::lock_guard lk(g_hook_mu);
    g_hook = std::move(hook);
}

util::Result<void, std::string> init_dcmtk() {
    static std::once_flag once;
    static util::Result<void, std::string> result;
    std::call_once(once, [] { result = do_init(); });
    return result;
}

}  // namespace dravlin::dicom
