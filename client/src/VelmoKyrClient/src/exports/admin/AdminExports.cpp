/*
 * Runs the changes and queries of the server's user directory, plus the account information query,
 * for the exported functions. A call first converts and checks its arguments, then sends its
 * request through callService with a ticket, and the queries finally write the answer to the
 * modelling system. Checks throw, so a refused argument or handle ends the body before a request
 * is sent. The lists that replace a set's content empty it after the server has answered, so a
 * failed request leaves the old elements in place. Nothing is kept between calls here; ticket and
 * services come from the client instance.
 */
#include "exports/admin/AdminExports.h"

#include <log4cxx/logger.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "exports/ExportFrame.h"
#include "exports/SetOutputs.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/server/Services.h"

namespace velmokyr {
namespace client {

namespace {

using Ticket = DLLInstanceData::Ticket;
using Authentication = velmokyr::authentication::IKYRAuthenticationService;
using velmokyr::authentication::KYREntInfo;
using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::authentication::KYREnvInfo;

// The callback can run twice, the second time with another ticket. It must therefore use the
// ticket it is handed and build its request from values that the first attempt left unchanged.
template <class Call>
auto callAuthentication(Call call) {
  // The getter is passed, not a service, so that callService obtains the service itself. The
  // callback's first parameter must match what this getter gives.
  return callService(&DLLInstanceData::getAuthenticationService, call);
}

// A password converted from its argument, overwritten in memory when the export is done with it.
class PasswordText {
public:
  // A null argument becomes the empty text, as for the other optional arguments; updateUser relies
  // on this to recognise "no change".
  explicit PasswordText(const char* argument) : text_(convertArgument(argument)) {}
  // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
  // away. The length is in bytes: with a wchar_t of 4 bytes, a password of 12 characters clears
  // 48. An empty text is fine too, as &text_[0] is then the terminator and the length is 0.
  ~PasswordText() { explicit_bzero(&text_[0], text_.size() * sizeof(wchar_t)); }
  // A copied object would hold the characters in a second buffer, so copying is ruled out and
  // callbacks capture the object by reference.
  PasswordText(const PasswordText&) = delete;
  PasswordText& operator=(const PasswordText&) = delete;
  const std::wstring& get() const { return text_; }

private:
  // Not const, because the destructor writes into it.
  std::wstring text_;
};

// Element names of environments and entities: decimal digits without sign, grouping or leading zeros.
std::wstring unsignedName(std::int32_t number) { return std::to_wstring(static_cast<std::uint32_t>(number)); }
// Differs from unsignedName for negative numbers: -1 stays "-1" here and becomes "4294967295"
// there. getEntityListInSet must name group records and membership numbers with the same one of
// the two, or a group would appear as two elements.
std::wstring signedName(std::int32_t number) { return std::to_wstring(number); }

// Two users or a user and a group as the (dis)association exports name them.
struct Membership {
  // The user and the group each carry their own environment, so the two may lie in different ones.
  // After membership() has returned, none of the four is empty.
  std::wstring userEnv, username, groupEnv, group;
};

// Checks in parameter order and throws at the first missing text, so that one is the one reported:
// with userEnv and group both empty, the error names userEnv. The wide names given here are what
// the caller reads in the message.
Membership membership(const char* userEnv, const char* username, const char* groupEnv, const char* group) {
  Membership m;
  m.userEnv = requiredArgument(userEnv, L"userEnv");
  m.username = requiredArgument(username, L"username");
  m.groupEnv = requiredArgument(groupEnv, L"groupEnv");
  m.group = requiredArgument(group, L"group");
  return m;
}

}  // namespace

// The caller's own entry is added to the authorizations unless the text names the caller already.
// For user 42, "#7+12#1-40" sends allow 7 for 12, deny 1 for 40 and allow 7 for 42, while "#1-42"
// is sent as that one deny.
int addEnvironment(const char* environmentText, const char* descriptionText, const char* authorizationText) {
  return runExport(KYRMSG_CLI_KYRAADDENV, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_AddEnvironment");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    // Description and authorization are optional: a null is sent as an empty description, or as a
    // list with the caller's entry alone.
    const std::wstring description = convertArgument(descriptionText);
    const std::wstring authorization = convertArgument(authorizationText);
    // Made once: both attempts send the same list.
    const std::vector<KYREntityAuthorization> auth = authorizationWithOwner(authorization);
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.AddEnvironment(ticket, environment.c_str(), description.c_str(), auth);
    });
    // The service's return value is not looked at. A refusal leaves callAuthentication as an
    // exception, so reaching this line means success even when the server answered 0.
    return 1;
  });
}

// Environment and group go to the service as two separate texts, whereas removeGroup and the
// membership calls wrap them in a group record.
int addGroup(const char* environmentText, const char* groupText, const char* descriptionText) {
  return runExport(KYRMSG_CLI_KYRAADDGRP, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_AddGroup");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    const std::wstring group = requiredArgument(groupText, L"group");
    const std::wstring description = convertArgument(descriptionText);
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.AddGroup(ticket, environment.c_str(), group.c_str(), description.c_str());
    });
    return 1;
  });
}

// Environment and username are required, the rest may be empty. The username is passed on whole:
// "ROOT\erin" with environment LAB2 stays a user of that full name in LAB2.
int addUser(const char* environmentText, const char* usernameText, const char* fullnameText, const char* emailText,
            const char* passwordText) {
  return runExport(KYRMSG_CLI_KYRAADDUSR, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_AddUser");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    const std::wstring username = requiredArgument(usernameText, L"username");
    const std::wstring fullname = convertArgument(fullnameText);
    const std::wstring email = convertArgument(emailText);
    // Whether an empty password may sign in is the server's rule; it is sent as given.
    const PasswordText password(passwordText);
    // The c_str() pointers stay valid over both attempts, because the strings belong to the
    // enclosing body and outlive the call.
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.AddUser(ticket, KYRUserInit(environment, username), fullname.c_str(), email.c_str(),
                             password.get().c_str());
    });
    return 1;
  });
}

int associateUserGroup(const char* userEnv, const char* username, const char* groupEnv, const char* group) {
  return runExport(KYRMSG_CLI_KYRAADDUSRGRP, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_AssociateUserGroup");
    // Throws before the request when one of the four names is missing; the same helper serves the
    // disassociation, so both report the same argument names.
    const Membership m = membership(userEnv, username, groupEnv, group);
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.AssociateUserGroup(ticket, KYRUserInit(m.userEnv, m.username), KYRGroupInit(m.groupEnv, m.group));
    });
    return 1;
  });
}

// No look-up precedes the removal; whether the environment exists and may go is decided by the
// server, whose refusal becomes the last error.
int removeEnvironment(const char* environmentText) {
  return runExport(KYRMSG_CLI_KYRADELENV, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_RemoveEnvironment");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.RemoveEnvironment(ticket, environment.c_str());
    });
    return 1;
  });
}

int removeGroup(const char* environmentText, const char* groupText) {
  return runExport(KYRMSG_CLI_KYRADELGRP, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_RemoveGroup");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    const std::wstring group = requiredArgument(groupText, L"group");
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      // The record is built inside the callback, so a second attempt sends a fresh one from the
      // same two texts.
      return service.RemoveGroup(ticket, KYRGroupInit(environment, group));
    });
    return 1;
  });
}

int removeUser(const char* environmentText, const char* usernameText) {
  return runExport(KYRMSG_CLI_KYRADELUSR, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_RemoveUser");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    const std::wstring username = requiredArgument(usernameText, L"username");
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.RemoveUser(ticket, KYRUserInit(environment, username));
    });
    return 1;
  });
}

// The counterpart of associateUserGroup, with the same checks and the same two records; a server
// answer of 0 is success here too.
int disassociateUserGroup(const char* userEnv, const char* username, const char* groupEnv, const char* group) {
  return runExport(KYRMSG_CLI_KYRADELUSRGRP, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_DisassociateUserGroup");
    const Membership m = membership(userEnv, username, groupEnv, group);
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.DisassociateUserGroup(ticket, KYRUserInit(m.userEnv, m.username),
                                           KYRGroupInit(m.groupEnv, m.group));
    });
    return 1;
  });
}

int updateEnvironment(const char* environmentText, const char* authorizationText) {
  return runExport(KYRMSG_CLI_KYRAUPDTENV, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_UpdateEnvironment");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    const std::wstring authorization = convertArgument(authorizationText);
    // A text without entries would replace every authorization of the environment by the caller's alone:
    // refused, so that a missing argument cannot lock everybody else out.
    std::vector<KYREntityAuthorization> named;
    // Parsed just to learn whether the text has entries. The list made below cannot tell, since
    // the caller's entry is added to it. A text like "no entries" parses to nothing and is refused
    // in the same way as an empty one.
    KYRCommon::parseAuthorizationText(authorization, named, false, [] { return 0; });
    if (named.empty()) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, L"authorization"), 2000);
    // Made before the environment is read, so whatever it throws ends the export without a
    // request.
    const std::vector<KYREntityAuthorization> auth = authorizationWithOwner(authorization);
    // Read, change the authorizations, write back: every other field returns as the server sent it. A
    // change made by someone else between the two calls is overwritten; the server offers no other way.
    KYREnvInfo held = callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.GetEnvironment(ticket, environment.c_str());
    });
    // Replaces the list instead of merging into it: if the environment allowed 12 and denied 40,
    // "#3+10" from user 42 leaves just 10 with 3 and 42 with 7.
    held.authorization = auth;
    // Not reached when the read failed, for instance for an unknown environment, so nothing is
    // written back then.
    callAuthentication(
        [&](Authentication& service, const Ticket& ticket) { return service.UpdateEnvironment(ticket, held); });
    return 1;
  });
}

int updateUser(const char* environmentText, const char* usernameText, const char* fullnameText, const char* emailText,
               const char* passwordText) {
  return runExport(KYRMSG_CLI_KYRAPASSUSR, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRA_UpdateUser");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    const std::wstring username = requiredArgument(usernameText, L"username");
    const std::wstring fullname = convertArgument(fullnameText);
    const std::wstring email = convertArgument(emailText);
    const PasswordText password(passwordText);
    // An empty password means "no change": sent, it would reset the user's password to the empty one
    // whenever only the full name or e-mail address is updated.
    if (!password.get().empty()) {
      // A request of its own, sent first. If the server refuses it, the exception leaves the body
      // here and the details stay as they were.
      callAuthentication([&](Authentication& service, const Ticket& ticket) {
        return service.UpdatePassword(ticket, KYRUserInit(environment, username), password.get().c_str());
      });
    }
    // Full name and e-mail address are sent as given, also when empty; unlike the password, an
    // empty text here does not mean "no change". A refusal at this point leaves a password set
    // above in force.
    callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.UpdateUserInfo(ticket, KYRUserInit(environment, username), fullname.c_str(), email.c_str());
    });
    return 1;
  });
}

int getCurrentUserGroupListInSet(int grpSetHandle, int grpNameHandle) {
  return runExport(KYRMSG_CLI_KYRALISTUSRDB, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRA_GetCurrentUserGroupListInSet");
    requireHandle(grpSetHandle, L"grpSetHandle");
    // The name parameter may be 0, which fills the set alone; otherwise it has to be a string
    // parameter indexed by this set.
    checkStringHandle(grpSetHandle, grpNameHandle, L"grpNameHandle");
    // Each attempt asks for the groups of the ticket it sends.
    const std::vector<KYREntInfo> groups = callAuthentication(
        [&](Authentication& service, const Ticket& ticket) { return service.GetEntityInfo(ticket, ticket.groups); });
    SetWriter set(grpSetHandle);
    // Emptied after the answer has arrived, so a failed request keeps the former elements.
    set.empty();
    for (const KYREntInfo& group : groups) {
      // The group's number becomes the element's name, and the element number returned is the
      // index for its text: groups 10 and 15 in an emptied set become elements 1 and 2.
      const std::int32_t element = set.add(unsignedName(group.entity));
      set.assignText(grpNameHandle, element, group.name);
    }
    return 1;
  });
}

int getEnvironmentListInSet(int setHandle, int nameHandle, int descrHandle, int authHandle) {
  return runExport(KYRMSG_CLI_KYRALISTUSRDB, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRA_GetEnvironmentListInSet");
    requireHandle(setHandle, L"setHandle");
    // Every one of the three parameters has to be indexed by the set being filled, since they are
    // written with its element numbers. All are checked before the request, so a wrong last one
    // changes nothing.
    checkStringHandle(setHandle, nameHandle, L"nameHandle");
    checkStringHandle(setHandle, descrHandle, L"descrHandle");
    checkStringHandle(setHandle, authHandle, L"authHandle");
    // The list is asked for by DNS name alone; the ticket is still taken, so that the attempt signs in
    // (which also gives the DNS name) or renews as every other call does.
    const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
    // The DNS name is read inside the callback, after the ticket was obtained; read before the
    // call, it could date from before the sign-in that supplies it.
    const std::vector<KYREnvInfo> environments = callAuthentication([&](Authentication& service, const Ticket&) {
      return service.GetEnvironmentList(instance->getDnsName().c_str());
    });
    SetWriter set(setHandle);
    set.empty();
    for (const KYREnvInfo& environment : environments) {
      const std::int32_t element = set.add(unsignedName(environment.id));
      set.assignText(nameHandle, element, environment.name);
      set.assignText(descrHandle, element, environment.description);
      // The text has the form the update exports accept: allow 7 for 12 and deny 1 for 40 give
      // "#7+12#1-40", and no authorizations give an empty text.
      set.assignText(authHandle, element, KYRCommon::formatAuthorizationText(environment.authorization));
    }
    return 1;
  });
}

int getEntityListInSet(const char* environmentText, int grpSetHandle, int usrSetHandle, int grpNameHandle,
                       int usrNameHandle, int usrGrpHandle) {
  return runExport(KYRMSG_CLI_KYRALISTUSRDB, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRA_GetEntityListInSet");
    const std::wstring environment = requiredArgument(environmentText, L"environment");
    requireHandle(grpSetHandle, L"grpSetHandle");
    requireHandle(usrSetHandle, L"usrSetHandle");
    checkStringHandle(grpSetHandle, grpNameHandle, L"grpNameHandle");
    checkStringHandle(usrSetHandle, usrNameHandle, L"usrNameHandle");
    // Decides how a membership is stored further down: 2 means integer values, otherwise doubles.
    // It also makes sure that the parameter's first index is the user set and its second the group
    // set.
    const int membershipKind = checkUserGroupHandle(usrSetHandle, grpSetHandle, usrGrpHandle);
    const std::vector<std::wstring> everyone{L"*"};
    const std::vector<KYREntInfo> entities = callAuthentication([&](Authentication& service, const Ticket& ticket) {
      return service.GetEntityList(ticket, environment.c_str(), everyone, everyone);
    });
    Velmo& engine = requireVelmo();
    // Neither set is emptied, so elements that were there stay and the new ones join them. An
    // element number is therefore not the position in the answer.
    SetWriter groups(grpSetHandle);
    SetWriter users(usrSetHandle);
    for (const KYREntInfo& entity : entities) {
      if (entity.isGroup) {
        // The group may already be an element because a user met earlier belongs to it. The name
        // then leads to that same element, and the text below replaces the number that stood in
        // for its name.
        const std::int32_t element = groups.add(signedName(entity.entity));
        groups.assignText(grpNameHandle, element, entity.name);
        continue;
      }
      const std::int32_t user = users.add(signedName(entity.entity));
      users.assignText(usrNameHandle, user, entity.name);
      // Without a membership parameter the groups of a user are not looked at, so a group without
      // a record of its own does not enter the set.
      if (usrGrpHandle == 0) continue;
      for (const std::int32_t number : entity.groups) {
        const std::wstring name = signedName(number);
        std::int32_t group = 0;
        // A group the answer holds no record of (yet) is named by its number until its record comes.
        if (engine.VelmoSetNameToElement(grpSetHandle, name.c_str(), &group) != 1) {
          group = groups.add(name);
          groups.assignText(grpNameHandle, group, name);
        }
        // Zeroed for each membership, then the one field that fits the parameter's storage is set
        // to 1.
        velmoifc_2_21::ValueRecordT<wchar_t> one{};
        if (membershipKind == 2) {
          one.Int = 1;
        } else {
          one.Double = 1.0;
        }
        // User first, group second, matching the index order checkUserGroupHandle insisted on.
        std::int32_t tuple[2] = {user, group};
        checkApiResult(engine.VelmoValueAssign(usrGrpHandle, tuple, &one));
      }
    }
    return 1;
  });
}

int getCurrentUserDetails(int fullNameHandle, int emailHandle) {
  return runExport(KYRMSG_CLI_KYRALISTUSRDB, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRA_GetCurrentUserDetails");
    // Written when the frame ends (the e-mail address first), also on failure: empty unless filled below.
    TCHAR2OutHandle fullName(fullNameHandle, L"fullName");
    // If this handle is refused, fullName already exists and is written as an empty text while the
    // frame unwinds.
    TCHAR2OutHandle email(emailHandle, L"email");
    // The number is taken once, so a second attempt asks for the same user, unlike
    // getCurrentUserGroupListInSet, which reads the groups from the ticket being sent.
    const std::vector<std::int32_t> self{DLLInstanceData::getInstance()->getTicket(false).user.entity};
    const std::vector<KYREntInfo> details = callAuthentication(
        [&](Authentication& service, const Ticket& ticket) { return service.GetEntityInfo(ticket, self); });
    // Stays at its defaults when the server returns no record; the export then still succeeds,
    // with a warning in the log.
    KYREntInfo user;
    if (details.empty()) {
      LOG4CXX_WARN(libraryLogger(), "could not retrieve information on the user details");
    } else {
      user = details.front();
      if (details.size() > 1)
        LOG4CXX_WARN(libraryLogger(), "retrieved more then one details about the user, using first detail");
    }
    // Names and e-mail addresses are personal data: kept out of the logs a default level writes.
    LOG4CXX_DEBUG(libraryLogger(), "Session is running on behalf of " << KYRCommon::wideStringToUtf8(user.name) << "@"
                                                                      << KYRCommon::wideStringToUtf8(user.environment.name) << " (fullname='"
                                                                      << KYRCommon::wideStringToUtf8(user.description) << "', email='"
                                                                      << KYRCommon::wideStringToUtf8(user.email) << "')");
    // The full name travels in the record's description field.
    fullName = user.description;
    email = user.email;
    return 1;
  });
}

// Uses the account information service instead of the directory, and writes no entry event to the
// log as the other exports do.
int retrieveAccountInfo(int setHandle, int characteristicsMapHandle) {
  return runExport(KYRMSG_CLI_ERRUNK, [&] {
    requireHandle(setHandle, L"setHandle");
    checkStringHandle(setHandle, characteristicsMapHandle, L"characteristicsMapHandle");
    const std::vector<velmokyr::server::KeyValuePair> pairs =
        callService(&DLLInstanceData::getAccountInfoService,
                    [](velmokyr::server::IAccountInfoService& service, const Ticket& ticket) {
                      return service.RetrieveAccountInfo(ticket);
                    });
    SetWriter set(setHandle);
    set.empty();
    // A map handle of 0 asks for the keys alone, as a 0 parameter of the other lists does.
    if (characteristicsMapHandle != 0) checkApiResult(requireVelmo().VelmoIdentifierEmpty(characteristicsMapHandle));
    // The key itself is the element's name, and its value goes to the map at that element; with a
    // map handle of 0 no values are written.
    for (const velmokyr::server::KeyValuePair& pair : pairs) {
      const std::int32_t element = set.add(pair.key);
      set.assignText(characteristicsMapHandle, element, pair.value);
    }
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
