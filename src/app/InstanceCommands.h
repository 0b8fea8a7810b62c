#pragma once

#include <memory>

class InstanceChannel;
class frmMail;

// The commands that a later start of the program sends on the command line (--check-now,
// --show, --quit), carried out by the running instance as its tray menu carries them out.
class InstanceCommands
{
public:
    explicit InstanceCommands(frmMail& mail);
    ~InstanceCommands();

private:
    std::unique_ptr<InstanceChannel> m_channel;
};
