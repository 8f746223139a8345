#pragma once
// Namespaces of the test's own, for checks that need real network interfaces or a private
// /run. As root the namespaces are entered directly; otherwise through a user namespace
// that maps the caller to root inside. Call in a child process (for example in
// ChildOptions::beforeExec): the calling process stays in them.
namespace orvo::test {

// `flags` are CLONE_NEW* flags (CLONE_NEWNET, CLONE_NEWNS). Returns 0 or errno. Uses only
// plain system calls, so it is safe between fork and exec.
int enterPrivateNamespaces(int flags);

}  // namespace orvo::test
