#include "daemon/ServerObjects.h"

#include <string>

#include "accounts/Accounts.h"
#include "base/Exception.h"
#include "base/FileUtils.h"
#include "config/Config.h"
#include "log/Log.h"
#include "queues/DriveSpeeds.h"
#include "queues/WriterQueues.h"
#include "store/Store.h"

namespace pyrelle {

namespace {

ServerObjects* owner = nullptr;

// What a server killed while rewriting its files left beside them.
void removeInterruptedRewrites() {
    const String* paths[] = {&config.getConfigPath(),   &config.getRootConfigPath(), &config.getAccountsPath(),
                             &config.getPasswordPath(), &config.getGreetingPath(),   &config.getWaitForCDPath()};
    for (const String* path : paths) removeRewriteTemporaries(path->cstr());
}

}  // namespace

ServerObjects::ServerObjects() { owner = this; }

ServerObjects::~ServerObjects() {
    if (owner == this) owner = nullptr;
    delete accounts;
    accounts = nullptr;
    delete store;
    store = nullptr;
    delete writerQueues;
    writerQueues = nullptr;
}

ServerObjects* ServerObjects::current() { return owner; }

void ServerObjects::apply() {
    if (config.getProblemLevel() > 99) return;
    WriterQueues::rebuild();
    // The drives' measured speeds live beside the usage records.
    std::string speeds = std::string(config.getActiveValue("logDir").cstr()) + "/speeds";
    removeRewriteTemporaries(speeds.c_str());
    driveSpeeds.useFile(speeds);
    // No native connection is open, so no session refers to the old store.
    delete store;
    store = nullptr;
    removeInterruptedRewrites();
    try {
        store = new Store();
    } catch (Exception* e) {
        log.log(1, e->message.cstr());
        delete e;
    }
    delete accounts;
    accounts = new Accounts();
}

}  // namespace pyrelle
