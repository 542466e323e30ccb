/* Added to the linker's own script (INSERT BEFORE), whose .eh_frame section keeps every input
   section of that name: the shipped launcher drops them instead. Only the C runtime's start-up
   objects, which it links without, registered them with an unwinder, and the launcher has no
   exceptions: nothing reads them (cmake/SizeOptions.cmake). */
SECTIONS
{
  /DISCARD/ : { *(.eh_frame*) }
}
INSERT BEFORE .eh_frame;
