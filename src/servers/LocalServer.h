#pragma once
// What the wiring needs of a running local server (NNTP, POP3, SMTP): each server class implements it, and the
// wiring starts, asks and stops the servers through it. Destroying it closes the listener and every client
// connection.
namespace tolvane {

class TLocalServer {
 public:
  virtual ~TLocalServer() = default;
  virtual bool Active() const = 0;
};

}  // namespace tolvane
