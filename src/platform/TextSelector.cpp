/*
 * Selects a box's text through one shared object, ignoring a null box.
 */
#include "platform/TextSelector.h"

#include <QLineEdit>

TextSelector& TextSelector::Instance()
{
    static TextSelector instance;
    return instance;
}

void TextSelector::SelectAll(QLineEdit* box)
{
    if (box)
        box->selectAll();
}
