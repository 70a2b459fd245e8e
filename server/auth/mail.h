#pragma once
// Outgoing mail: through an SMTP server when one is configured, else into <data>/outbox/ as one
// 0600 file per message (how a person running the server locally reads the codes).
#include <filesystem>
#include <memory>
#include <string>

namespace tavix::server {

class Mailer {
  public:
    virtual ~Mailer() = default;
    // Throws when the message could not be handed on.
    virtual void send(const std::string& to, const std::string& subject, const std::string& text) = 0;
};

struct SmtpSettings {
    std::string url;  // smtps://host:465 or smtp://host:587 (STARTTLS is required)
    std::string from;
    std::string user, password;  // from the environment, never from the command line
};

std::unique_ptr<Mailer> makeOutboxMailer(const std::filesystem::path& folder);
std::unique_ptr<Mailer> makeSmtpMailer(SmtpSettings settings);

}  // namespace tavix::server
