// Stands in for the framework's exported switch on Linux.
extern "C" __attribute__((visibility("default"))) void IOBluetoothPreferenceSetControllerPowerState(int) {}
