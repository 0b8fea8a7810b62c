#pragma once

class QLineEdit;

// Selects the whole text of a text box, so that typing replaces it.
class TextSelector
{
public:
    static TextSelector& Instance();
    void SelectAll(QLineEdit* box);

private:
    TextSelector() = default;
};
