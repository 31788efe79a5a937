;; The answer word names bytes past the end of the one-page memory.
(module
  (memory (export "memory") 1)
  (func (export "ext_allocate") (param i32) (result i32) (i32.const 16))
  (func (export "ext_deallocate") (param i32 i32))
  (func (export "ext_execute") (param i32 i32) (result i64) (i64.const 0x0000FFF000000100)))
