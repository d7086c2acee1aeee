// Tests never meet the machine's own Firebird server: a developer may have one running (the
// gateway's scripts start it), and a path without a host part would reach it instead of the
// test's embedded file or the test's private server.
#pragma once

namespace orv::test {

// Before the first use of the client library in this process (and so in the programs it
// starts, which inherit the setting): points FIREBIRD at a root whose "local server" is a
// port where nothing listens. Idempotent; a FIREBIRD already set is left alone.
void IsolateFromMachineServer();

}  // namespace orv::test
