// Stack switching for the System V x86-64 calling convention: the same routines and return rule as
// on win64, over the callee-saved registers of this convention plus MXCSR and the x87 control word.
// Context frame (FiberContextFrame_t) below the pushed registers:
//   +0 left header, +8 entered header, +16 flags, +24 saved StackLimit, +32 saved StackBase,
//   +40 MXCSR, +44 x87 control word, +56 r12, r13, r14, r15, rbx, rbp, +104 return address.
// rbp holds the frame's address from the prologue on and is the CFA register (CFA = rbp + 112),
// so unwinders step through the frame also while rsp lies on another stack. A new stack's header
// (FiberStackHeader_t) takes its top 128 bytes: +0/+8 the switcher's frame and resume point,
// +48 low, +56 high, +64 outer frame, +72 suspended frame, +80 flags, +104/+112 sanitizer state.
// The environment block is the thread's stand-in vorl0_HostTeb (+8 StackBase, +16 StackLimit).

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#endif

#define TEB_STACK_BASE 8
#define TEB_STACK_LIMIT 16

// r11 = the thread-pointer offset of the stand-in block, filled on first use.
#define LOAD_TEB_FILLED(label)                                                                               \
    movq vorl0_HostTeb@gottpoff(%rip), %r11;                                                                 \
    cmpq $0, %fs:TEB_STACK_BASE(%r11);                                                                       \
    jne label##f;                                                                                            \
    call vorl0_HostTebFill@PLT;                                                                              \
    movq vorl0_HostTeb@gottpoff(%rip), %r11;                                                                 \
label:

#define PROLOGUE                                                                                             \
    pushq %rbp;                                                                                              \
    .cfi_adjust_cfa_offset 8;                                                                                \
    .cfi_offset %rbp, -16;                                                                                   \
    pushq %rbx;                                                                                              \
    .cfi_adjust_cfa_offset 8;                                                                                \
    .cfi_offset %rbx, -24;                                                                                   \
    pushq %r15;                                                                                              \
    .cfi_adjust_cfa_offset 8;                                                                                \
    .cfi_offset %r15, -32;                                                                                   \
    pushq %r14;                                                                                              \
    .cfi_adjust_cfa_offset 8;                                                                                \
    .cfi_offset %r14, -40;                                                                                   \
    pushq %r13;                                                                                              \
    .cfi_adjust_cfa_offset 8;                                                                                \
    .cfi_offset %r13, -48;                                                                                   \
    pushq %r12;                                                                                              \
    .cfi_adjust_cfa_offset 8;                                                                                \
    .cfi_offset %r12, -56;                                                                                   \
    subq $56, %rsp;                                                                                          \
    .cfi_adjust_cfa_offset 56;                                                                               \
    movq %rsp, %rbp;                                                                                         \
    .cfi_def_cfa_register %rbp;                                                                              \
    movq $0, 40(%rbp);                                                                                       \
    stmxcsr 40(%rbp);                                                                                        \
    fnstcw 44(%rbp)

// Pops the frame at rsp and returns through it.
#define POP_AND_RETURN                                                                                       \
    addq $56, %rsp;                                                                                          \
    popq %r12;                                                                                               \
    popq %r13;                                                                                               \
    popq %r14;                                                                                               \
    popq %r15;                                                                                               \
    popq %rbx;                                                                                               \
    popq %rbp;                                                                                               \
    ret

    .text

// uint64_t Fiber_CallOnStack(const FiberStackDesc_t* rdi, FiberStackFunc_t rsi, void* rdx,
//                            FiberContextFrame_t** rcx)
    .globl Fiber_CallOnStack
    .hidden Fiber_CallOnStack
    .type Fiber_CallOnStack, @function
    .p2align 4
Fiber_CallOnStack:
    .cfi_startproc
    PROLOGUE
    movq %rdi, %r12 // stack
    movq %rsi, %r13 // fn
    movq %rdx, %r14 // arg
    movq %rcx, %r15 // outFrame

    // The new stack's header, 128 bytes below its 16-aligned top.
    movq 8(%r12), %rbx
    andq $-16, %rbx
    subq $128, %rbx
    movq (%r12), %rax
    movq %rax, 48(%rbx)
    movq 8(%r12), %rax
    movq %rax, 56(%rbx)
    xorl %eax, %eax
    movq %rax, 64(%rbx)
    movq %rax, 72(%rbx)
    movb %al, 80(%rbx)
    movq %rax, 104(%rbx)
    movq %rax, 112(%rbx)
    movq %rbx, 8(%rbp)
    movq %rax, 16(%rbp)

    LOAD_TEB_FILLED(1)
    movq %fs:TEB_STACK_LIMIT(%r11), %rax
    movq %rax, 24(%rbp)
    movq %fs:TEB_STACK_BASE(%r11), %rax
    movq %rax, 32(%rbp)
    movq (%r12), %rax
    movq %rax, %fs:TEB_STACK_LIMIT(%r11)
    movq 8(%r12), %rax
    movq %rax, %fs:TEB_STACK_BASE(%r11)

    movq %rbp, %rdi
    call Fiber_UpdateTebStack@PLT
    testq %r15, %r15
    jz 2f
    movq %rbp, (%r15)
    jmp 3f
2:
    orq $1, 16(%rbp)
3:
#if SANITIZED
    movq (%rbp), %rdi
    movq %rbx, %rsi
    xorl %edx, %edx
    call Fiber_SanitizerBeforeSwitch@PLT
#endif
    // The call lands its return address in the header's second word; the trampoline pushes rbp
    // (this frame) into its first.
    leaq 16(%rbx), %rsp
#if SANITIZED
    movq %rbx, %rdi
    xorl %esi, %esi
    call Fiber_SanitizerAfterSwitch@PLT
#endif
    movq %r13, %rdi
    movq %r14, %rsi
    call Fiber_StackTrampoline

    // fn returned here: nothing switched into its stack from outside since.
    movq %rax, %rbx
    leaq -16(%rsp), %r12
    movq %r12, %rdi
    call Fiber_ActivateRecord@PLT
#if SANITIZED
    movq %r12, %rdi
    movq (%rbp), %rsi
    movl $1, %edx
    call Fiber_SanitizerBeforeSwitch@PLT
#endif
    movq %rbp, %rsp
#if SANITIZED
    movq (%rbp), %rdi
    movq %r12, %rsi
    call Fiber_SanitizerAfterSwitch@PLT
#endif
    movq vorl0_HostTeb@gottpoff(%rip), %r11
    movq 24(%rbp), %rcx
    movq %rcx, %fs:TEB_STACK_LIMIT(%r11)
    movq 32(%rbp), %rcx
    movq %rcx, %fs:TEB_STACK_BASE(%r11)
    movq %rbx, %rax
    POP_AND_RETURN
    .cfi_endproc
    .size Fiber_CallOnStack, . - Fiber_CallOnStack

// uint64_t Fiber_StackTrampoline(FiberStackFunc_t rdi, void* rsi): the first frame of a stack.
    .globl Fiber_StackTrampoline
    .hidden Fiber_StackTrampoline
    .type Fiber_StackTrampoline, @function
    .p2align 4
Fiber_StackTrampoline:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    call Fiber_RunFirstFrame@PLT
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size Fiber_StackTrampoline, . - Fiber_StackTrampoline

// uint64_t Fiber_SwitchContext(FiberContextFrame_t* rdi, FiberContextFrame_t** rsi, uint64_t rdx)
    .globl Fiber_SwitchContext
    .hidden Fiber_SwitchContext
    .type Fiber_SwitchContext, @function
    .p2align 4
Fiber_SwitchContext:
    .cfi_startproc
    PROLOGUE
    movq %rdi, %rbx // target
    movq %rsi, %r12 // outFrame
    movq %rdx, %r13 // value
    movq (%rbx), %rax // the stack that target left is the one entered
    movq %rax, 8(%rbp)
    movq $0, 16(%rbp)
    movq vorl0_HostTeb@gottpoff(%rip), %r11 // an empty block is filled by the bookkeeping
    movq %fs:TEB_STACK_LIMIT(%r11), %rax
    movq %rax, 24(%rbp)
    movq %fs:TEB_STACK_BASE(%r11), %rax
    movq %rax, 32(%rbp)

    movq %rbp, %rdi
    call Fiber_UpdateTebStack@PLT
    testq %r12, %r12
    jz 2f
    movq %rbp, (%r12)
2:
    // Entering deeper: this frame becomes the one the entered stack's first function returns
    // to. A return outwards leaves that pair alone (the bookkeeping cleared the entered field).
    movq 8(%rbp), %rax
    testq %rax, %rax
    jz 3f
    movq %rbp, (%rax)
    leaq .Lswitch_first_function_returned(%rip), %rcx
    movq %rcx, 8(%rax)
3:
#if SANITIZED
    movq (%rbp), %rdi
    movq (%rbx), %rsi
    xorl %edx, %edx
    call Fiber_SanitizerBeforeSwitch@PLT
#endif
    movq %r13, %rax
    movq %rbx, %rcx
#if SANITIZED
    xorl %edx, %edx
#endif
    leaq 40(%rbp), %r9 // the control words in force are the ones just saved

    // Resumes the frame in rcx, whose switch call returns rax; rdx is a stack that has finished,
    // r9 the control words in force.
.Lswitch_resume_frame:
    movq vorl0_HostTeb@gottpoff(%rip), %r11
    movq 24(%rcx), %r10
    movq %r10, %fs:TEB_STACK_LIMIT(%r11)
    movq 32(%rcx), %r10
    movq %r10, %fs:TEB_STACK_BASE(%r11)
    // Loading the control words stalls, and most switches find them unchanged: compare with the
    // current ones, which r9 points at (MXCSR, the x87 control word, two zero bytes).
    movq 40(%rcx), %r10
    cmpq %r10, (%r9)
    jne .Lswitch_load_control_words
.Lswitch_control_words_loaded:
    movq %rcx, %rsp
#if SANITIZED
    movq %rax, %rbx
    movq (%rcx), %rdi
    movq %rdx, %rsi
    call Fiber_SanitizerAfterSwitch@PLT
    movq %rbx, %rax
#endif
    // An indirect jump, not ret: the return-stack predictor knows only the stack being left.
    addq $56, %rsp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    popq %rbx
    popq %rbp
    popq %r8
    jmp *%r8

    // The first function of a stack entered through this frame returned: rsp is 16 above that
    // stack's header, rbp this frame again (popped from the header), rax the result.
    nop
.Lswitch_first_function_returned:
    movq %rax, %rbx
    leaq -16(%rsp), %r12
    movq %r12, %rdi
    call Fiber_ActivateRecord@PLT
#if SANITIZED
    movq %r12, %rdi
    movq (%rbp), %rsi
    movl $1, %edx
    call Fiber_SanitizerBeforeSwitch@PLT
#endif
    movq %rbx, %rax
    movq %rbp, %rcx
    movq %r12, %rdx
    leaq -32(%rsp), %r9 // the finished stack's words, below its header
    movq $0, (%r9)
    stmxcsr (%r9)
    fnstcw 4(%r9)
    jmp .Lswitch_resume_frame

.Lswitch_load_control_words:
    ldmxcsr 40(%rcx)
    fldcw 44(%rcx)
    jmp .Lswitch_control_words_loaded
    .cfi_endproc
    .size Fiber_SwitchContext, . - Fiber_SwitchContext

    .section .note.GNU-stack, "", @progbits
