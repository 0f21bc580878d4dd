// A loadable object for the stack tests: quorb_test_call_through(fn) calls
// fn through two frames written in assembly, so that the code bytes are the
// same in both variants while their unwind rules differ. With
// QUORB_TEST_FRAME_POINTER the inner frame finds its caller through rbp;
// otherwise through rsp, keeping rbx (not rbp) in the same slot.
#if defined(__x86_64__) && defined(__linux__)
asm(R"(
  .text
  .p2align 4
  .type quorb_test_inner, @function
quorb_test_inner:
  .cfi_startproc
)"
#ifdef QUORB_TEST_FRAME_POINTER
    R"(
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  call *%rdi
  popq %rbp
  .cfi_def_cfa %rsp, 8
)"
#else
    R"(
  pushq %rbx
  .cfi_def_cfa_offset 16
  .cfi_offset %rbx, -16
  movq %rsp, %rbx
  call *%rdi
  popq %rbx
  .cfi_def_cfa_offset 8
)"
#endif
    R"(
  ret
  .cfi_endproc
  .size quorb_test_inner, .-quorb_test_inner

  .p2align 4
  .globl quorb_test_call_through
  .type quorb_test_call_through, @function
quorb_test_call_through:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  call quorb_test_inner
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size quorb_test_call_through, .-quorb_test_call_through
)");
#endif
