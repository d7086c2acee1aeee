# One at a time: these start, use or meet the machine's own Firebird server.
set_tests_properties(
  DemoTest.FourCallsAreStoredThreeUploadedAndTheRefusedOneIsMailed
  DemoTest.InterruptAfterTheFirstUploadStopsEverythingAndRemovesTheFolder
  PackageTest.UnpackedServiceRunsInItsFolderAndInstallsTheSameUnit
  PROPERTIES RESOURCE_LOCK machine_firebird_server)
