// Prepares an application as a session host does, from the stand-in KYR server:
//   application_peer <server uri> <stored id> <model folder> <lock folder> <library folder>
// Prints "FETCHES <n>" and ends with 0, or prints the failure on stderr and ends with 1.

#include <cstdio>
#include <exception>
#include <string>

#include "KYRCommon/TextConversion.h"
#include "StandInLink.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: application_peer <uri> <stored id> <model folder> <lock folder> <library>\n");
    return 2;
  }
  try {
    kyrsessiontest::StandInLink link(argv[1]);
    kyrsessiontest::StorageFetcher fetcher(link);
    kyrsession::ApplicationSetup setup;
    setup.storedId = KYRCommon::utf8StringToWide(argv[2]);
    setup.modelFolder = argv[3];
    setup.locks.globalFolder = argv[4];
    setup.velmoKyrLibrary = KYRCommon::utf8StringToWide(argv[5]);
    setup.velmoVersion = L"24.4.1.2";
    setup.platformVersion.majorVersion = 4;
    setup.platformVersion.minorVersion = 2;
    kyrsession::retrieveMODEL(setup, fetcher);
    std::printf("FETCHES %d\n", fetcher.fetches);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "application_peer: %s\n", e.what());
    return 1;
  }
}
