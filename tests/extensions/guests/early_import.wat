;; The start function calls a host import before the runner has read the exports; the status it
;; got ("1") is the answer of ext_execute.
(module
  (import "env" "host_file_write" (func $write (param i32 i32 i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "a.txt")
  (func $start
    (i32.store8 (i32.const 100)
      (i32.add (i32.const 48) (call $write (i32.const 0) (i32.const 5) (i32.const 0) (i32.const 5) (i32.const 8) (i32.const 12)))))
  (start $start)
  (func (export "ext_allocate") (param i32) (result i32) (i32.const 200))
  (func (export "ext_deallocate") (param i32 i32))
  (func (export "ext_execute") (param i32 i32) (result i64) (i64.const 0x0000006400000001)))
