// Stack switching for the Windows x64 calling convention. Both routines build the same context
// frame (FiberContextFrame_t) below their pushed registers:
//   +0 left header, +8 entered header, +16 flags, +24 saved StackLimit, +32 saved StackBase,
//   +40 xmm6..xmm15, +200 r12, r13, r14, r15, rbx, rsi, rdi, rbp, +264 return address.
// rbp holds the frame's address from the prologue on, so the unwinder finds the frame through it
// also while the stack pointer lies on another stack. A new stack's header (FiberStackHeader_t)
// takes its top 96 bytes: +0/+8 the switcher's frame and resume point, +16 the home area of the
// first call, +48 low, +56 high, +64 outer frame, +72 suspended frame, +80 flags.
// xmm6..xmm15 are not described to the unwinder: the frame keeps the specified layout, whose
// vector slots are not 16-aligned, and no handler above the trampoline ever runs to need them.
// The control bits of MXCSR and the x87 control word are callee-saved too: each frame keeps them
// in the 16 bytes right below it (-16 MXCSR, -12 x87 control word), under which lies the home
// area of the routine's own calls, so no call made while saving can overwrite them.

#define TEB_STACK_BASE 0x08
#define TEB_STACK_LIMIT 0x10

#define SAVE_CONTROL_WORDS(base)                                                                             \
    movq $0, -16(base);                                                                                      \
    stmxcsr -16(base);                                                                                       \
    fnstcw -12(base)

#define LOAD_CONTROL_WORDS(base)                                                                             \
    ldmxcsr -16(base);                                                                                       \
    fldcw -12(base)

#define SAVE_XMM(base)                                                                                       \
    movups %xmm6, 40(base);                                                                                  \
    movups %xmm7, 56(base);                                                                                  \
    movups %xmm8, 72(base);                                                                                  \
    movups %xmm9, 88(base);                                                                                  \
    movups %xmm10, 104(base);                                                                                \
    movups %xmm11, 120(base);                                                                                \
    movups %xmm12, 136(base);                                                                                \
    movups %xmm13, 152(base);                                                                                \
    movups %xmm14, 168(base);                                                                                \
    movups %xmm15, 184(base)

#define LOAD_XMM(base)                                                                                       \
    movups 40(base), %xmm6;                                                                                  \
    movups 56(base), %xmm7;                                                                                  \
    movups 72(base), %xmm8;                                                                                  \
    movups 88(base), %xmm9;                                                                                  \
    movups 104(base), %xmm10;                                                                                \
    movups 120(base), %xmm11;                                                                                \
    movups 136(base), %xmm12;                                                                                \
    movups 152(base), %xmm13;                                                                                \
    movups 168(base), %xmm14;                                                                                \
    movups 184(base), %xmm15

// The registers both routines push first, in the frame's order from its top.
#define PUSH_OUTER_REGISTERS                                                                                 \
    pushq %rbp;                                                                                              \
    .seh_pushreg %rbp;                                                                                       \
    pushq %rdi;                                                                                              \
    .seh_pushreg %rdi;                                                                                       \
    pushq %rsi;                                                                                              \
    .seh_pushreg %rsi;                                                                                       \
    pushq %rbx;                                                                                              \
    .seh_pushreg %rbx;                                                                                       \
    pushq %r15;                                                                                              \
    .seh_pushreg %r15

    .text

// uint64_t Fiber_CallOnStack(const FiberStackDesc_t* rcx, FiberStackFunc_t rdx, void* r8,
//                            FiberContextFrame_t** r9)
    .globl Fiber_CallOnStack
    .def Fiber_CallOnStack; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc Fiber_CallOnStack
Fiber_CallOnStack:
    PUSH_OUTER_REGISTERS
    subq $272, %rsp // the rest of the frame (224), the control words (16), our calls' home area (32)
    .seh_stackalloc 272
    leaq 48(%rsp), %rbp
    .seh_setframe %rbp, 48
    .seh_endprologue

    // The new stack's header, 96 bytes below its 16-aligned top.
    movq 8(%rcx), %rbx
    andq $-16, %rbx
    subq $96, %rbx
    movq (%rcx), %rax
    movq %rax, 48(%rbx)
    movq 8(%rcx), %rax
    movq %rax, 56(%rbx)
    xorl %eax, %eax
    movq %rax, 64(%rbx)
    movq %rax, 72(%rbx)
    movb %al, 80(%rbx)

    movq %rbx, 8(%rbp)
    movq %rax, 16(%rbp)
    movq %gs:TEB_STACK_LIMIT, %rax
    movq %rax, 24(%rbp)
    movq %gs:TEB_STACK_BASE, %rax
    movq %rax, 32(%rbp)
    movq (%rcx), %rax
    movq %rax, %gs:TEB_STACK_LIMIT
    movq 8(%rcx), %rax
    movq %rax, %gs:TEB_STACK_BASE

    movq %rdx, %rsi // fn
    movq %r8, %rdi  // arg
    movq %r9, %r15  // outFrame
    SAVE_CONTROL_WORDS(%rbp)
    movq %rbp, %rcx
    call Fiber_UpdateTebStack

    testq %r15, %r15
    jz 1f
    movq %r12, 200(%rbp)
    movq %r13, 208(%rbp)
    movq %r14, 216(%rbp)
    SAVE_XMM(%rbp)
    movq %rbp, (%r15)
    jmp 2f
1:
    orq $1, 16(%rbp)
2:
    // The call lands its return address in the header's second word; the trampoline pushes
    // rbp (this frame) into its first.
    leaq 16(%rbx), %rsp
    movq %rsi, %rcx
    movq %rdi, %rdx
    call Fiber_StackTrampoline

    // fn returned here: nothing switched into its stack from outside since.
    movq %rax, %rbx
    leaq -16(%rsp), %rcx
    call Fiber_ActivateRecord
    movq %rbx, %rax
    movq 24(%rbp), %rcx
    movq %rcx, %gs:TEB_STACK_LIMIT
    movq 32(%rbp), %rcx
    movq %rcx, %gs:TEB_STACK_BASE
    leaq 224(%rbp), %rsp
    popq %r15
    popq %rbx
    popq %rsi
    popq %rdi
    popq %rbp
    ret
    .seh_endproc

// uint64_t Fiber_StackTrampoline(FiberStackFunc_t rcx, void* rdx): the first frame of a stack.
// An exception that no frame of the stack handles reaches Fiber_EntryExceptionFilter here.
    .globl Fiber_StackTrampoline
    .def Fiber_StackTrampoline; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc Fiber_StackTrampoline
Fiber_StackTrampoline:
    .seh_handler Fiber_EntryExceptionFilter, @except
    pushq %rbp
    .seh_pushreg %rbp
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    call *%rax
    nop // the return address must not look like an epilogue, or the handler is skipped
    addq $32, %rsp
    popq %rbp
    ret
    .seh_endproc

// uint64_t Fiber_SwitchContext(FiberContextFrame_t* rcx, FiberContextFrame_t** rdx, uint64_t r8)
    .globl Fiber_SwitchContext
    .def Fiber_SwitchContext; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc Fiber_SwitchContext
Fiber_SwitchContext:
    PUSH_OUTER_REGISTERS
    pushq %r14
    .seh_pushreg %r14
    pushq %r13
    .seh_pushreg %r13
    pushq %r12
    .seh_pushreg %r12
    subq $248, %rsp // the rest of the frame (200), the control words (16), our calls' home area (32)
    .seh_stackalloc 248
    leaq 48(%rsp), %rbp
    .seh_setframe %rbp, 48
    .seh_endprologue

    SAVE_XMM(%rbp)
    SAVE_CONTROL_WORDS(%rbp)
    movq (%rcx), %rax // the stack that target left is the one entered
    movq %rax, 8(%rbp)
    movq $0, 16(%rbp)
    movq %gs:TEB_STACK_LIMIT, %rax
    movq %rax, 24(%rbp)
    movq %gs:TEB_STACK_BASE, %rax
    movq %rax, 32(%rbp)

    movq %rcx, %rbx // target
    movq %rdx, %rsi // outFrame
    movq %r8, %rdi  // value
    movq %rbp, %rcx
    call Fiber_UpdateTebStack
    testq %rsi, %rsi
    jz 1f
    movq %rbp, (%rsi)
1:
    // Entering deeper: this frame becomes the one the entered stack's first function returns
    // to. A return outwards leaves that pair alone (the bookkeeping cleared the entered field).
    movq 8(%rbp), %rax
    testq %rax, %rax
    jz 2f
    movq %rbp, (%rax)
    leaq .Lswitch_first_function_returned(%rip), %rcx
    movq %rcx, 8(%rax)
2:
    movq %rdi, %rax
    movq %rbx, %rcx

    // Resumes the frame in rcx, whose switch call returns rax.
.Lswitch_resume_frame:
    movq 24(%rcx), %rdx
    movq %rdx, %gs:TEB_STACK_LIMIT
    movq 32(%rcx), %rdx
    movq %rdx, %gs:TEB_STACK_BASE
    LOAD_XMM(%rcx)
    LOAD_CONTROL_WORDS(%rcx)
    leaq 200(%rcx), %rsp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    popq %rbx
    popq %rsi
    popq %rdi
    popq %rbp
    // An indirect jump, not ret: the return-stack predictor knows only the stack being left.
    popq %r8
    jmp *%r8

    // The first function of a stack entered through this frame returned: rsp is 16 above that
    // stack's header, rbp this frame again (popped from the header), rax the result.
    nop
.Lswitch_first_function_returned:
    movq %rax, %rbx
    leaq -16(%rsp), %rcx
    call Fiber_ActivateRecord
    movq %rbx, %rax
    movq %rbp, %rcx
    jmp .Lswitch_resume_frame
    .seh_endproc
