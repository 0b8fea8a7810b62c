/*
 * Answers security 0 and an empty pin for whatever row.
 */
#include "settings/frmSetting.h"

qint16 frmSetting::Security(int) const { return 0; }
QString frmSetting::CertPin(int) const { return {}; }
