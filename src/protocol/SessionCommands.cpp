// newSession, openSession, closeSession, listSessions, getSessionInfo, and
// the sessions a connection gives back when it ends.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "accounts/AccountNames.h"
#include "base/Exception.h"
#include "log/Log.h"
#include "protocol/Server.h"
#include "protocol/ServerWaiter.h"
#include "store/Session.h"
#include "store/Store.h"

namespace pyrelle {

static Store& requireStore() {
    // A store that could not be made at start-up leaves the server running
    // without sessions.
    if (store == nullptr) throw new Exception("no spool directory available");
    return *store;
}

// Does nothing when no session is open. The pointer is cleared before the delete, so the
// connection never refers to a session that is being destroyed.
static void closeOpenSession(Server& connection) {
    if (connection.session == nullptr) return;
    Session* s = connection.session;
    connection.session = nullptr;
    delete s;
}

String Server::userText() const {
    if (!isAnonymous()) return user;
    // Cut, so that the session id of an anonymous connection always fits
    // the spool's limit whatever the client called itself.
    char text[AccountNames::MAX_LENGTH + 2];
    // The buffer has room for the colon, MAX_LENGTH characters of the name and the terminating
    // null; snprintf drops the rest.
    snprintf(text, sizeof text, ":%s", user.cstr());
    return String(text);
}

// The common part of newSession (isNew) and openSession.
static void openOrCreate(Server& connection, int argc, char** argv, bool isNew) {
    Store& spool = requireStore();
    bool anonymous = connection.loginHash.equals("unknown");
    char number[16];
    snprintf(number, sizeof number, "%04d", connection.connectionNumber);
    // argv[0] is the command, so argc counts only what follows it. An anonymous client's own name
    // is ignored: connection 7 gets "0007", as does a login that gives no name.
    const char* name = (argc >= 1 && !anonymous) ? argv[1] : number;
    String userText = connection.userText();

    // Closed before the new session is made: if createSession throws, the connection is left with
    // no session. Without a store the command has already failed above and the old session stays
    // open.
    closeOpenSession(connection);
    ServerWaiter waiter(connection);
    connection.session = spool.createSession(waiter, name, userText.cstr(), isNew, anonymous || argc == 0);
    connection.session->deferCounts(true);

    const String& id = connection.session->getId();
    // A connection keeps at most one temporary session. When the new id equals the remembered one,
    // removing it would delete the session just opened. The pointer is cleared first, so a failed
    // removal, which is only logged, is not tried again by leaveSessions.
    if (connection.temporarySession != nullptr && !connection.temporarySession->equals(id)) {
        String* old = connection.temporarySession;
        connection.temporarySession = nullptr;
        try {
            spool.removeSession(old->cstr());
        } catch (Exception* e) {
            log.log(1, scratch.append("exception: ")->append(e->message));
            delete e;
        }
        delete old;
    }
    // Same condition as the last argument of createSession. The id is kept so that leaveSessions
    // can remove the session when the connection ends.
    if (anonymous || argc == 0) {
        delete connection.temporarySession;
        connection.temporarySession = new String(id);
    }
    if (!isNew) {
        connection.toClient("HINT", "files %d", connection.session->getFiles());
        connection.toClient("HINT", "tracks %d", connection.session->getTracks());
    }
    connection.resetOptions();
    // Must follow resetOptions, which would otherwise act on the new volume ID. A name longer than
    // KEY_SIZE is cut to fit.
    if (argc >= 1) {
        char volume[BurnOptions::KEY_SIZE + 1];
        snprintf(volume, sizeof volume, "%s", name);
        connection.options.volumeID = volume;
    }
    connection.ok("%s", "");
    connection.sessionTime = time(nullptr);
}

void Server::cmdNewSession(int argc, char** argv) { openOrCreate(*this, argc, argv, true); }

void Server::cmdOpenSession(int argc, char** argv) { openOrCreate(*this, argc, argv, false); }

void Server::cmdCloseSession(int, char**) {
    closeOpenSession(*this);
    ok("%s", "");
}

void Server::cmdListSessions(int, char**) {
    Store& spool = requireStore();
    static const int CAPACITY = 100;
    String* names[CAPACITY];
    // The strings put in names belong to this method, which deletes each one once it is sent.
    int n = spool.listSessions(userText().cstr(), names, CAPACITY);
    for (int i = 0; i < n; i++) {
        toClient("HINT", "%s", names[i]->cstr());
        delete names[i];
    }
    ok("%s", "");
}

void Server::cmdGetSessionInfo(int argc, char** argv) {
    if (argc != 1) {
        err("in command %s", argv[0]);
        return;
    }
    Store& spool = requireStore();
    int32_t files = 0, tracks = 0, kBytes = 0;
    spool.getSessionInfo(userText().cstr(), argv[1], files, tracks, kBytes);
    toClient("HINT", "files %d", files);
    toClient("HINT", "tracks %d", tracks);
    ok("%s", "");
}

// Closes the session before removing it from the store. A missing store or a failed removal throws
// nothing here, and a second call finds both pointers null and does nothing.
void Server::leaveSessions() {
    closeOpenSession(*this);
    if (temporarySession == nullptr) return;
    String* id = temporarySession;
    temporarySession = nullptr;
    if (store != nullptr) {
        try {
            store->removeSession(id->cstr());
        } catch (Exception* e) {
            log.log(1, scratch.append("exception: ")->append(e->message));
            delete e;
        }
    }
    delete id;
}

}  // namespace pyrelle
