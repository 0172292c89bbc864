/*
 * Keeps the complete state of an idle K1C as one JSON literal and parses it anew on each call, so
 * every caller gets an object of its own to change.
 */
#include "creality_sim/k1c_state.h"

#include <cstdlib>

namespace vigla::sim {

namespace {

// The state a K1C (firmware 1.3.5.22) pushes right after a client connects,
// idle, with its numbers as the firmware writes them (several as texts).
constexpr std::string_view kIdleState = R"({
"TotalLayer":0,"accelToDecelLimits":20000,"accelerationLimits":20000,"aiDetection":0,
"aiFirstFloor":0,"aiPausePrint":0,"aiSw":0,"autoLevelResult":"","autohome":"X:0 Y:0 Z:0",
"auxiliaryFanPct":0,"bedTemp0":"22.030000","bedTemp1":"0.000000","bedTemp2":"0.000000",
"bedTempAutoPid":0,"boxTemp":21,"caseFanPct":0,"cfsConnect":0,"connect":1,"connectionCount":1,
"cornerVelocityLimits":5,"curFeedratePct":100,"curFlowratePct":100,
"curPosition":"X:0.00 Y:0.00 Z:0.00","dProgress":0,"deviceState":0,"enableSelfTest":1,
"err":{"errcode":0,"key":0,"value":""},"fan":0,"fanAuxiliary":0,"fanCase":0,
"features":["videoInfo.videoEncryption"],"feedState":0,"hostname":"K1C-0000","layer":0,
"lightSw":1,"materialDetect":1,"materialDetector1":0,"materialStatus":0,"maxBedTemp":100,
"maxBoxTemp":60,"maxNozzleTemp":300,"model":"K1C","modelFanPct":0,
"modelVersion":"printer hw ver:;printer sw ver:;DWIN hw ver:CR4CU220812S11;DWIN sw ver:1.3.5.22;",
"nozzleMoveSnapshot":0,"nozzleTemp":"21.530000","nozzleTempAutoPid":0,"powerLoss":0,
"pressureAdvance":"0.040000","printFileName":"","printFileType":1,"printId":"","printJobTime":0,
"printLeftTime":0,"printProgress":0,"printStartTime":0,"realTimeFlow":"0.000000",
"realTimeSpeed":"0.000000","repoPlrStatus":0,"smoothTime":"0.040000","state":0,
"targetBedTemp0":0,"targetBedTemp1":0,"targetBedTemp2":0,"targetBoxTemp":0,"targetNozzleTemp":0,
"tfCard":1,"upgradeStatus":0,"usedMaterialLength":0,"velocityLimits":600,"video":1,"video1":0,
"videoElapse":0,"videoElapseFrame":0,"videoElapseInterval":0,"webrtcSupport":1,"withSelfTest":0
})";

}  // namespace

// Members written as texts in the literal stay texts, such as "bedTemp0" with "22.030000", next to
// plain numbers such as "boxTemp" with 21, so readers of the state must take both forms. The
// members that the job script changes, among them "state", "printProgress", "materialStatus" and
// "err", are here with their idle values.
JsonObject K1cIdleState() {
  Result<JsonValue> parsed = ParseJson(kIdleState);
  // The literal is checked only when this runs: a missing quote would still compile and then end
  // the process at the first call.
  if (!parsed || !parsed->IsObject()) std::abort();  // a broken literal is a build fault
  return parsed->AsObject();
}

}  // namespace vigla::sim
