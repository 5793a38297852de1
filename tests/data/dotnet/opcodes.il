// Opcodes and body shapes a C# compiler does not emit, for the CIL decoder: short
// branches, prefixes (tail., unaligned., volatile., constrained., readonly., no.), jmp,
// calli, localloc, cpblk and initblk, typed references, arglist, filter and fault clauses,
// float and 64-bit constants, and a switch with a backward target. Assembled with ilasm
// (build.sh); nothing here is meant to run.
.assembly extern mscorlib {}
.assembly opcodes {}
.module opcodes.dll

.class public auto ansi beforefieldinit Fixture.Opcodes extends [mscorlib]System.Object
{
  .field public static int32 Counter

  .method public hidebysig static int32 Target(int32 x) cil managed
  {
    ldarg.0
    ret
  }

  .method public hidebysig static int32 Tail(int32 x) cil managed
  {
    ldarg.0
    tail. call int32 Fixture.Opcodes::Target(int32)
    ret
  }

  .method public hidebysig static int32 Jump(int32 x) cil managed
  {
    jmp int32 Fixture.Opcodes::Target(int32)
  }

  .method public hidebysig static int32 Indirect(int32 x) cil managed
  {
    ldarg.0
    ldftn int32 Fixture.Opcodes::Target(int32)
    calli int32(int32)
    ret
  }

  .method public hidebysig static float64 Constants() cil managed
  {
    .maxstack 4
    ldc.i8 0x123456789ABCDEF0
    pop
    ldc.i4.m1
    ldc.i4.s -128
    add
    ldc.i4 0x7FFFFFFF
    add
    pop
    ldc.r4 1.5
    conv.r8
    ldc.r8 -0.25
    add
    ret
  }

  .method public hidebysig static int32 Branches(int32 x) cil managed
  {
    .maxstack 2
  TOP:
    ldarg.0
    brfalse.s DONE
    ldarg.0
    ldc.i4.1
    sub
    starg.s x
    ldarg.0
    switch (TOP, DONE, MID)
  MID:
    br.s TOP
  DONE:
    ldarg.0
    ret
  }

  .method public hidebysig static void Memory(native int dst, native int src) cil managed
  {
    .maxstack 3
    .locals init (native int buffer)
    ldc.i4.s 32
    localloc
    stloc.0
    ldarg.0
    ldarg.1
    ldc.i4.s 16
    unaligned. 1
    cpblk
    ldarg.0
    ldc.i4.0
    ldc.i4.s 16
    volatile.
    initblk
    ldarg.0
    volatile.
    ldind.i4
    pop
    ret
  }

  .method public hidebysig static int32 TypedRef(int32 x) cil managed
  {
    .maxstack 2
    ldarga.s x
    mkrefany [mscorlib]System.Int32
    dup
    refanytype
    pop
    refanyval [mscorlib]System.Int32
    ldind.i4
    ret
  }

  .method public hidebysig static vararg int32 Varargs() cil managed
  {
    arglist
    pop
    ldc.i4.0
    ret
  }

  .method public hidebysig static string Constrained<T>(!!T item) cil managed
  {
    .maxstack 1
    ldarga.s item
    constrained. !!T
    callvirt instance string [mscorlib]System.Object::ToString()
    ret
  }

  .method public hidebysig static int32 ReadOnly(int32[] items) cil managed
  {
    .maxstack 2
    ldarg.0
    ldc.i4.0
    readonly.
    ldelema [mscorlib]System.Int32
    ldind.i4
    sizeof [mscorlib]System.Int32
    add
    ret
  }

  .method public hidebysig static int32 Filtered(int32 x) cil managed
  {
    .maxstack 2
    .locals init (int32 result)
    .try
    {
      .try
      {
        ldarg.0
        ldc.i4.0
        div
        stloc.0
        leave.s AFTER
      }
      filter
      {
        pop
        ldsfld int32 Fixture.Opcodes::Counter
        ldc.i4.0
        cgt
        endfilter
      }
      {
        pop
        rethrow
      }
    }
    fault
    {
      ldsfld int32 Fixture.Opcodes::Counter
      ldc.i4.1
      add
      stsfld int32 Fixture.Opcodes::Counter
      endfault
    }
  AFTER:
    ldloc.0
    ckfinite
    ret
  }

  .method public hidebysig specialname rtspecialname instance void .ctor() cil managed
  {
    ldarg.0
    call instance void [mscorlib]System.Object::.ctor()
    ret
  }
}
