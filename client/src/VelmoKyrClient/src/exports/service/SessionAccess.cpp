/*
 * Answers a model's questions about its surroundings, mostly from the client's DLLInstanceData.
 * Bodies that can fail run inside raisingInModel, which raises an exception in the model as an
 * error and returns the fallback given as its second argument. Output handles are bound before the
 * instance is asked, so a bad handle stops the call early and a later failure empties what was
 * already bound.
 */
#include "exports/service/SessionAccess.h"

#include <exception>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "exports/ExportFrame.h"
#include "instance/DLLInstanceData.h"
#include "launch/RaiseInModel.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"

namespace velmokyr {
namespace client {

// getInstance() raises when the client is not initialized, so this query does not create the
// instance, while the other queries here use getOrCreateInstance().
int isRunningOnCloud() {
  LOG4CXX_TRACE(libraryLogger(), "KYR_IsRunningOnCloud");
  // Without an answer the client is taken to be in the cloud, where the stricter rules apply.
  return raisingInModel([] { return DLLInstanceData::getInstance()->isRunningInCloud() ? 1 : 0; }, 1);
}

int getSessionIdExport(int sessionId) {
  return raisingInModel([&] {
    LOG4CXX_TRACE(libraryLogger(), "GetSessionId");
    TCHAR2OutHandle_AssureHandle out(sessionId, L"sessionId");
    out = DLLInstanceData::getOrCreateInstance()->getSessionId();
    return 1;
  }, 0);
}

int getSessionOBOAuthorizationHeader(int bearerToken) {
  return raisingInModel([&] {
    LOG4CXX_TRACE(libraryLogger(), "GetSessionOBOAuthorizationHeader");
    TCHAR2OutHandle_AssureHandle out(bearerToken, L"bearerToken");
    out = KYRCommon::utf8StringToWide(DLLInstanceData::getOrCreateInstance()->getOBOAuthorizationHeader());
    return 1;
  }, 0);
}

int getServiceAccessExport(const char* serviceText, int serviceUri, int bearerToken) {
  return raisingInModel([&] {
    LOG4CXX_TRACE(libraryLogger(), "GetServiceAccess");
    const std::wstring service = requiredArgument(serviceText, L"service");
    // Binding comes after the name check: an empty service name leaves both outputs as they were,
    // while a bearerToken handle of 0 fails once uri is bound and so empties it.
    TCHAR2OutHandle_AssureHandle uri(serviceUri, L"serviceUri");
    TCHAR2OutHandle_AssureHandle token(bearerToken, L"bearerToken");
    const ServiceAccess access = DLLInstanceData::getOrCreateInstance()->getServiceAccess(service);
    token = access.bearerToken;
    uri = access.serviceUri;
    return 1;
  }, 0);
}

int minimizeMainWindow() {
  LOG4CXX_INFO(libraryLogger(), "KYR_MinimizeMainWindow");
  // The modelling system shows no top-level window of its own here, so there is none to hide.
  return 1;
}

}  // namespace client
}  // namespace velmokyr
