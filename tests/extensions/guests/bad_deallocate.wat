;; "ext_deallocate" has a result; "ext_execute" must never be reached.
(module
  (memory (export "memory") 1)
  (func (export "ext_allocate") (param i32) (result i32) (i32.const 0))
  (func (export "ext_deallocate") (param i32 i32) (result i32) (i32.const 0))
  (func (export "ext_execute") (param i32 i32) (result i64) (unreachable)))
