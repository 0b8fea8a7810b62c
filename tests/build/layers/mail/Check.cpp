// A mail source that reaches up into the windows, as the layers check must refuse.
#include "mail/Check.h"
#include "ui/Window.h"

#include <QtWidgets/QWidget>
